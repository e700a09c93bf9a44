#pragma once
// Listening: the processor time that cutting frames out of a busy line and pairing them takes,
// against the time the line takes to carry them.

#include "Report.h"

namespace bench {

void measureSniffer(int repetitions, Report& report);

} // namespace bench
