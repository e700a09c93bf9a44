#pragma once
// Waiting on, reading and writing a non-blocking descriptor, each within a time: what the serial
// and the TCP transport share.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace driver {

// Waits for `events` on `fd`; the events seen, 0 on time-out, -1 on error.
int waitFor(int fd, short events, std::chrono::steady_clock::duration wait);

// Appends what arrives within `wait`: bytes read, 0 for none, -1 at the end of the stream or on a
// line whose other side has gone.
long readSome(int fd, std::vector<std::uint8_t>& into, std::chrono::steady_clock::duration wait);

enum class Descriptor { Line, Socket };

// Writes all of `bytes`, waiting up to `wait` each time the descriptor takes no more; 0, or the
// reason as an errno value. A socket whose peer has gone fails with EPIPE, raising no signal.
int writeAll(int fd, Descriptor kind, std::span<const std::uint8_t> bytes,
             std::chrono::steady_clock::duration wait);

} // namespace driver
