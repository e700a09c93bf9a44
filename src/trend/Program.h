#pragma once
// Start-up, the event loop and shutdown of vord-trend.

#include "trend/Options.h"

namespace trend {

int run(int argc, char** argv, const Options& options);

} // namespace trend
