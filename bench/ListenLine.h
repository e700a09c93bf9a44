#pragma once
// vordctl listen on a shared line kept fully busy by a foreign master, for minutes at a time.

#include "Report.h"

#include <string>

namespace bench {

void measureListenLine(const std::string& vordctl, double minutes, Report& report);

} // namespace bench
