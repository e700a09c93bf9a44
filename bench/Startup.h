#pragma once
// Start-up to a shown window and peak memory of VORD against a bare window of as many children.

#include "Report.h"

#include <string>

namespace bench {

struct StartupPrograms {
    std::string vord;
    std::string bareWindow;
    std::string probe; // the preloaded stand-in for the event loop
    int children = 0;  // VORD's controls, which the bare window gets as plain widgets
};

void measureStartup(const StartupPrograms& programs, int repetitions, Report& report);

} // namespace bench
