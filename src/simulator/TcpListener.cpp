/*
 * Opens a non-blocking listening socket and hands out its clients one at a time. open() must come
 * first: it binds, reads back the real port for where(), and reserves a spare descriptor on
 * /dev/null. When the process runs out of descriptors, accept() gives up the spare to accept and
 * reset one client, then pauses accepting. During the pause waitOn() hides the socket from the
 * poll loop.
 */
#include "simulator/TcpListener.h"

#include "simulator/SystemError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simulator {

namespace {

// With no descriptor left at all, a listening socket stays readable: wait instead of spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);

} // namespace

TcpListener::~TcpListener() {
    if (fd_ >= 0)
        ::close(fd_);
    if (spare_ >= 0)
        ::close(spare_);
}

com::Outcome<void> TcpListener::open(const std::string& address, int port) {
    // Any colon means IPv6, and the host is then bracketed, so where() reads "[::1]:40321" and not
    // an ambiguous "::1:40321".
    const bool six = address.find(':') != std::string::npos;
    const std::string host = six ? "[" + address + "]" : address;
    sockaddr_storage bound{};
    socklen_t size = 0;
    if (six) {
        auto& a = reinterpret_cast<sockaddr_in6&>(bound);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        size = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(bound);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        size = sizeof a;
    }
    // A full accept queue leaves a client connected on its side but never accepted, where no
    // refusal or idle close reaches it: the queue is as long as the system allows.
    fd_ = ::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int yes = 1;
    // SO_REUSEADDR lets a restart bind a port whose earlier connections still linger. IPV6_V6ONLY
    // keeps an IPv6 socket to IPv6, so it does not also claim the IPv4 port.
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        (six && ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), size) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0)
        return com::problem(failed("cannot listen on " + host + ":" + std::to_string(port)));
    // With port 0 the system picks the port, so the bound address is read back for where().
    size = sizeof bound;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        return com::problem(failed("getsockname"));
    const int actual = six ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                           : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    where_ = host + ":" + std::to_string(actual);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return {};
}

int TcpListener::accept(Time now, bool full) {
    for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // EAGAIN and every other failure not listed mean no client for now; only the four
            // exhaustion errors go on to a refusal.
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
                return -1;
            // Out of descriptors: refuse the client rather than leave it waiting.
            if (spare_ >= 0) {
                ::close(spare_);
                spare_ = -1;
                // The listener itself is non-blocking, so this returns at once when no client
                // waits; the refused socket is only reset and closed.
                const int refused = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0)
                    refuse(refused, "no file descriptors left");
                spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                // The loop tries the next client only when this refusal worked and the spare is
                // back in reserve; otherwise accepting pauses for kAcceptPause.
                if (refused >= 0 && spare_ >= 0)
                    continue;
            }
            pausedUntil_ = now + kAcceptPause;
            return -1;
        }
        if (!full)
            return client;
        refuse(client, "too many connections (--max-clients)");
    }
}

void TcpListener::refuse(int client, const char* why) {
    // Lingering on with a zero timeout makes close() reset the connection instead of ending it
    // gracefully.
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    const Time now = Clock::now();
    if (now - lastRefusalReport_ >= std::chrono::seconds(1)) {
        lastRefusalReport_ = now;
        std::cerr << "vord-module-sim: refusing TCP clients: " << why << std::endl;
    }
}

} // namespace simulator
