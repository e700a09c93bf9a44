#pragma once
// Finding a live bus's setting by listening: `vordctl listen --detect`, and find on a bus that
// another master polls at another setting than its first, against the dwells their order needs.

#include "Report.h"

#include <string>

namespace bench {

void measureDetect(const std::string& vordctl, int repetitions, Report& report);

} // namespace bench
