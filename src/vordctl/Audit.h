#pragma once
// A whole cabinet against its file: `audit` checks every module of every bus, all buses at
// once.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int auditCommand(const GlobalOptions& global, const AuditOptions& options, Streams streams);

} // namespace vordctl
