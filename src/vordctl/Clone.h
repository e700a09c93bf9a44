#pragma once
// `clone`: one file to several modules in turn, and what each holds when interrupted.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int cloneCommand(const GlobalOptions& global, const CloneOptions& options, Streams streams);

} // namespace vordctl
