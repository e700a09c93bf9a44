#pragma once
// The program's command line, read before anything of the window exists.

#include "com/Outcome.h"

#include <optional>
#include <span>
#include <string>

namespace app {

enum class Request { Run, Help, Version };

// What the command line asks for, or the reason one cannot be run. The first of --help and
// --version decides, as with the usual tools; the display options that Qt itself reads (-platform
// NAME, -display NAME) are left to Qt.
com::Outcome<Request> parseCommandLine(std::span<const std::string> arguments);

std::string usage();
std::string versionText();

// Answers --help and --version on standard output and a bad command line on standard error;
// the exit status then, or nothing when the window is to run.
std::optional<int> answerCommandLine(int argc, char** argv);

} // namespace app
