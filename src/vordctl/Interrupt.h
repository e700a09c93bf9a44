#pragma once
// Ctrl-C and SIGTERM as a request to stop: a command that watches for them ends its work
// between two exchanges and says what was done, instead of dying in the middle of one.

#include <csignal>

namespace vordctl {

// Set by SIGINT or SIGTERM while a watch is on.
extern volatile std::sig_atomic_t interrupted;

// Until it is destroyed, SIGINT and SIGTERM end a watch instead of the process.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    struct sigaction previous_[2]{};
};

inline constexpr int kInterruptedStatus = 130; // 128 + SIGINT, as a shell reports it

} // namespace vordctl
