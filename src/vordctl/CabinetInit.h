#pragma once
// `cabinet init`: a new cabinet file, and each module's configuration beside it, from what a
// sweep of the links finds.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int cabinetInitCommand(const GlobalOptions& global, const CabinetInitOptions& options,
                       Streams streams);

} // namespace vordctl
