#pragma once
// `scan`: one link at its one setting, every address asked once, on the engine's sweep.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int scanCommand(const GlobalOptions& global, const ScanOptions& options, Streams streams);

} // namespace vordctl
