#pragma once
// vordctl audit and apply on a cabinet of three paced buses of ten simulated modules each,
// against the slowest bus's own wire time.

#include "Report.h"

#include <string>

namespace bench {

void measureCabinet(const std::string& vordctl, int repetitions, Report& report);

} // namespace bench
