#pragma once
// The problem text of a system call that failed, as the simulator reports it.

#include <cerrno>
#include <cstring>
#include <string>

namespace simulator {

// `what`, then the system's words for errno.
inline std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

} // namespace simulator
