#pragma once
// What the guard's listening window costs a job against the window itself.

#include "Report.h"

#include <string>

namespace bench {

void measureGuard(const std::string& vordctl, int repetitions, Report& report);

} // namespace bench
