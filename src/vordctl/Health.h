#pragma once
// `health`: every module of a bus read again and again, the driver's counts of each unit and
// what they show.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int healthCommand(const GlobalOptions& global, const HealthOptions& options, Streams streams);

} // namespace vordctl
