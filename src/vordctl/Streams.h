#pragma once
// Where a command prints, and the one failure a command ends with.

#include <iosfwd>
#include <string>

namespace vordctl {

struct Streams {
    std::ostream& out;
    std::ostream& err;
    bool errIsTerminal = false; // progress lines are drawn only then
};

// A failure of the command's own, worded for standard error after "vordctl COMMAND: ".
struct Failure {
    std::string message;
    int status = 1; // 2 for a value that the command refuses before it touches a module
};

} // namespace vordctl
