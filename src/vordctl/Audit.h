#pragma once
// A whole cabinet against its file: `audit` checks every module of every bus, all buses at
// once, and `cabinet init` writes a cabinet file from what `find` finds.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int auditCommand(const Options& options, Streams streams);
int cabinetInitCommand(const Options& options, Streams streams);

} // namespace vordctl
