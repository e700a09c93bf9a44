#pragma once
// Opening a serial line on a machine with ten thousand more processes against opening it on
// this one as it is: the check that the line is no session's terminal must not grow with them.

#include "Report.h"

namespace bench {

void measureOpenLine(int repetitions, Report& report);

} // namespace bench
