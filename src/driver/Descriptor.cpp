/*
 * Waits on, reads from and writes to non-blocking descriptors, each within a time limit. readSome
 * and writeAll wait through waitFor before or between their calls, and an interrupted or
 * would-block call counts as no progress rather than as an error.
 */
#include "driver/Descriptor.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace driver {

namespace {

timespec timespecOf(std::chrono::steady_clock::duration d) {
    // Negative durations clamp to zero, so ppoll only checks readiness; 1.5 s becomes {1,
    // 500000000}.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(d, {})).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

} // namespace

int waitFor(int fd, short events, std::chrono::steady_clock::duration wait) {
    pollfd polled{fd, events, 0};
    const timespec limit = timespecOf(wait);
    const int ready = ::ppoll(&polled, 1, &limit, nullptr);
    // A signal during the wait is reported as a time-out, not as an error.
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    return ready == 0 ? 0 : polled.revents;
}

long readSome(int fd, std::vector<std::uint8_t>& into, std::chrono::steady_clock::duration wait) {
    const int events = waitFor(fd, POLLIN, wait);
    if (events < 0)
        return -1;
    if (events == 0)
        return 0;
    std::uint8_t buffer[512];
    // One read of at most 512 bytes per call; a read of 0 is the end of the stream and falls
    // through to -1.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.insert(into.end(), buffer, buffer + n);
        return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return -1;
}

int writeAll(int fd, Descriptor kind, std::span<const std::uint8_t> bytes,
             std::chrono::steady_clock::duration wait) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const std::size_t left = bytes.size() - sent;
        const ssize_t n = kind == Descriptor::Socket
                              ? ::send(fd, bytes.data() + sent, left, MSG_NOSIGNAL)
                              : ::write(fd, bytes.data() + sent, left);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(fd, POLLOUT, wait) > 0)
            continue;
        // A write of zero bytes, or EAGAIN with no writability within the wait, gives ETIMEDOUT;
        // other failures give their errno.
        return n < 0 && errno != EAGAIN ? errno : ETIMEDOUT;
    }
    return 0;
}

} // namespace driver
