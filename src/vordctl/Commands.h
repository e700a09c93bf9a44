#pragma once
// The commands, each run to its exit status; the component services and the driver's class
// must be set up (see Program.h).

#include "vordctl/Options.h"

#include <iosfwd>

namespace vordctl {

struct Streams {
    std::ostream& out;
    std::ostream& err;
    bool errIsTerminal = false; // scan draws its progress bar only then
};

int runCommand(const Options& options, Streams streams);

} // namespace vordctl
