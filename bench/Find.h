#pragma once
// vordctl find on paced simulated buses whose modules' addresses and line settings it does not
// know, against the wire time of the probes its order needs.

#include "Report.h"

#include <string>

namespace bench {

void measureFind(const std::string& vordctl, Report& report);

} // namespace bench
