#pragma once
// `diff`: a file against the module, or two files, by the values their texts stand for.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int diffCommand(const GlobalOptions& global, const DiffOptions& options, Streams streams);

} // namespace vordctl
