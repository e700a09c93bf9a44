#pragma once
// vord-trend: what drawing one more reading costs the UI thread, and how many readings a
// second its reading thread takes from a paced line against vordctl's watch on the same line.

#include "Report.h"

#include <string>

namespace bench {

void measureTrend(const std::string& vordctl, int repetitions, Report& report);

} // namespace bench
