#pragma once
// The driver component's ReadBlock and WriteBlock against the same requests made with plain
// libmodbus calls, on the same simulator over TCP and over the pseudo-terminal, where libmodbus
// is given the line's t3.5 and requests a copy could satisfy are measured apart.

#include "Report.h"

#include <string>

namespace bench {

void measureDriverAgainstLibmodbus(int repetitions, Report& report);

} // namespace bench
