#pragma once
// Runs a program to its end with its output captured, for tests of whole command lines.

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct Finished {
    int exitStatus = -1; // -1 when it was killed by a signal or did not end in time
    int signal = 0;      // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// The test's own environment with `changes`: NAME=VALUE adds or replaces, a bare NAME removes.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

// What execve takes: pointers into `texts`, then a null; valid while `texts` is.
std::vector<char*> pointersTo(std::vector<std::string>& texts);

// `arguments[0]` is the program's path. `environment` entries NAME=VALUE are added to (or
// replace) the test's own; a bare NAME removes that variable. Standard input is /dev/null.
Finished runToEnd(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace testing_support
