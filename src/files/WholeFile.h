#pragma once
// A file read whole, as every program reads the plans, journals and records it is given.

#include "com/Outcome.h"

#include <string>

namespace files {

// The bytes of the file at `path`; the problem is the system's reason alone, for the caller to
// word with the path.
com::Outcome<std::string> readWhole(const std::string& path);

} // namespace files
