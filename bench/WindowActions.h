#pragma once
// Each action of the real window on the paced line, against the same requests made with plain
// libmodbus on that line and against the wire time of its frames.

#include "Report.h"

#include <string>

namespace bench {

void measureWindowActions(int repetitions, Report& report);

} // namespace bench
