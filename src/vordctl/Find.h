#pragma once
// The commands that look for modules: `find` (every link, every setting) and `scan` (one link
// at its one setting), both on the sweep of vordctl/Sweep.h.

#include "vordctl/Commands.h"

namespace vordctl {

int findCommand(const Options& options, Streams streams);
int scanCommand(const Options& options, Streams streams);

} // namespace vordctl
