#pragma once
// `outputs`: the six outputs set.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int outputsCommand(const GlobalOptions& global, const OutputsOptions& options, Streams streams);

} // namespace vordctl
