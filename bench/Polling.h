#pragma once
// The same inputs read again and again through the driver component, against plain libmodbus
// doing the same, on the paced line at two speeds: the rate a watch or a trend gets.

#include "Report.h"

namespace bench {

void measurePolling(int repetitions, Report& report);

} // namespace bench
