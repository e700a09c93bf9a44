#pragma once
// The health check's exchanges a second on the paced line against what the wire allows at its
// setting.

#include "Report.h"

namespace bench {

void measureHealth(int repetitions, Report& report);

} // namespace bench
