#pragma once
// The module's TCP end: a listening socket, and the clients it refuses. A refused client is
// accepted and at once reset, so that it learns at its first read or write instead of waiting;
// standard error says why, at most once a second.

#include "com/Outcome.h"
#include "simulator/Clock.h"

#include <string>

namespace simulator {

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on `address` (IPv6 when it holds a colon) at `port`, 0 for a free one.
    com::Outcome<void> open(const std::string& address, int port);
    // The address and the port bound: "127.0.0.1:40321", "[::1]:40321".
    const std::string& where() const { return where_; }

    // The socket to wait on for clients; -1 before open() and while accepting is paused.
    int waitOn(Time now) const { return now >= pausedUntil_ ? fd_ : -1; }
    // When accepting goes on after the descriptors ran out; Time{} when it is not paused.
    Time pausedUntil() const { return pausedUntil_; }

    // The next client waiting (non-blocking), or -1 when there is none. When `full` the client
    // is refused instead, and the next one taken.
    int accept(Time now, bool full);

private:
    void refuse(int client, const char* why);

    int fd_ = -1;
    int spare_ = -1; // given up to refuse a client when descriptors run out
    std::string where_;
    Time pausedUntil_{};
    Time lastRefusalReport_{};
};

} // namespace simulator
