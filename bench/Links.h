#pragma once
// The links a cabinet offers besides a clean adapter, side by side with the plain one: RTU frames
// over TCP against Modbus TCP on one simulator, and an echoing adapter against a quiet one on the
// paced line.

#include "Report.h"

namespace bench {

void measureRtuOverTcp(int repetitions, Report& report);
void measureEcho(int repetitions, Report& report);

} // namespace bench
