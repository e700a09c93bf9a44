#pragma once
// vordctl from its command line to its exit status: start-up as the window's, then the command.

#include <iosfwd>
#include <span>
#include <string>

namespace vordctl {

// `arguments` without the program's name. Reads VORD_CONNECTION.
int run(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
        bool errIsTerminal);

} // namespace vordctl
