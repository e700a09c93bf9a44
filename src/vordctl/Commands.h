#pragma once
// The commands, each run to its exit status; the component services and the driver's class
// must be set up (see Program.h).

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int runCommand(const Options& options, Streams streams);

} // namespace vordctl
