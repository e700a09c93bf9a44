#pragma once
// The first configuration read after connecting against later ones, each in a new process so
// that whatever is set up on first use is counted.

#include "Report.h"

#include <string>

namespace bench {

void measureFirstRead(const std::string& self, int repetitions, Report& report);

// The child's part: connects a new window to the TCP port and prints the first read's and the
// later reads' times. Returns the exit status.
int firstReadChild(int port);

} // namespace bench
