#pragma once
// vordctl run in the test process, as its main would run it, with what it printed.

#include "vordctl/Program.h"

#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

struct Ran {
    int status;
    std::string out;
    std::string err;
};

inline Ran runVordctl(const std::vector<std::string>& arguments) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = vordctl::run(arguments, out, err, false);
    return {status, out.str(), err.str()};
}

} // namespace testing_support
