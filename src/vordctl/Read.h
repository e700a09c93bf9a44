#pragma once
// `read`: the module's configuration as a file, or as JSON.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int readCommand(const GlobalOptions& global, const ReadOptions& options, Streams streams);

} // namespace vordctl
