#pragma once
// `scan`: one link at its one setting, every address asked once, on the engine's sweep.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int scanCommand(const Options& options, Streams streams);

} // namespace vordctl
