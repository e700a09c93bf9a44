#pragma once
// vordctl apply, apply --resume and undo: a cabinet's modules given their configurations, every
// bus at once, through a journal that holds what each module held before it is written
// (docs/apply.md).

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

// Both print their own failures after "vordctl COMMAND: " and return the exit status: 0 when
// every module holds what it should, 1 when one does not or cannot be reached, 2 for a cabinet
// or choice refused before any module is touched, 130 when interrupted.
int applyCommand(const GlobalOptions& global, const ApplyOptions& options, Streams streams);
int undoCommand(const GlobalOptions& global, const ApplyOptions& options, Streams streams);

} // namespace vordctl
