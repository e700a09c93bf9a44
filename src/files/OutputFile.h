#pragma once
// The one rule for every file a VORD program writes (configurations, traces, journals, records):
//
//   "-"                               standard output
//   missing, or a regular file        replaced atomically: a new file is written beside it and
//                                     renamed over it, so a reader sees the old or the new whole;
//                                     an existing file keeps its mode; a new one gets 0666 less
//                                     the umask. A symbolic link is followed: its final target
//                                     is replaced and the link stays.
//   a FIFO or a character device      written in place, never replaced (/dev/null stays a device)
//   anything else                     refused with the reason (a directory, a block device,
//                                     a socket)

#include "com/Outcome.h"

#include <ostream>
#include <string>
#include <string_view>

namespace files {

// Writes `content` to `path` by the rule; the problem is "cannot write PATH: reason".
com::Outcome<void> writeOutput(const std::string& path, std::string_view content,
                               std::ostream& standardOutput);

// The atomic replacement alone, for a path already known to be missing or a regular file (or a
// link to one); the problem is the system's reason alone.
com::Outcome<void> replaceFile(const std::string& path, std::string_view content);

// For what is written a line at a time (a trace), so that a crash loses nothing written before
// it: the same targets, but a missing or regular file is appended to rather than replaced.
// The descriptor (standard output's own for "-", which the caller must not close), or
// "cannot write PATH: reason".
com::Outcome<int> openForAppending(const std::string& path);

// Writes all of `bytes` to `fd`, going on after interruptions; false with errno set.
bool writeAll(int fd, std::string_view bytes);

} // namespace files
