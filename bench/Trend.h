#pragma once
// vord-trend: what drawing one more reading costs the UI thread, how many readings a second
// its reading thread takes from a paced line against vordctl's watch on the same line, and
// the processor time the whole program takes.

#include "Report.h"

#include <string>

namespace bench {

void measureTrend(const std::string& vordctl, const std::string& trendProgram, int repetitions,
                  Report& report);

} // namespace bench
