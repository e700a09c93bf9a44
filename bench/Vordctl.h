#pragma once
// vordctl's scan of every address and its clone to ten modules, on a paced line shared by ten
// simulated modules, against what the bus itself must take.

#include "Report.h"

#include <string>

namespace bench {

void measureVordctl(const std::string& vordctl, int repetitions, Report& report);

} // namespace bench
