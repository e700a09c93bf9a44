#include "driver/TcpTransport.h"

#include "driver/Descriptor.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace driver {

namespace {

// Connects `s` within `wait`; 0, or the reason as an errno value.
int connectWithin(int s, const addrinfo& address, std::chrono::steady_clock::duration wait) {
    if (::connect(s, address.ai_addr, address.ai_addrlen) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    const int events = waitFor(s, POLLOUT, wait);
    if (events == 0)
        return ETIMEDOUT;
    if (events < 0)
        return errno;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

// The address `s` is connected to, in numbers, so that two names of one gateway are one.
std::string peerOf(int s, const TcpLink& link) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return link.host + ":" + link.port;
    return std::string(host) + ":" + port;
}

} // namespace

std::optional<LinkFailure> TcpTransport::open(Timeout timeout) {
    disconnect();
    // A host that cannot be resolved is worded as such, not as a refused connection.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(link_.host.c_str(), link_.port.c_str(), &hints, &found)) {
        const bool unknown = rc == EAI_NONAME
#ifdef EAI_NODATA
                             || rc == EAI_NODATA
#endif
            ;
        return LinkFailure{DriverError::CannotOpen, unknown ? std::string("unknown host")
                                                    : rc == EAI_SYSTEM
                                                        ? std::string(std::strerror(errno))
                                                        : std::string(::gai_strerror(rc))};
    }
    int error = ECONNREFUSED;
    for (const addrinfo* address = found; address && fd_ < 0; address = address->ai_next) {
        const int s =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                     address->ai_protocol);
        if (s < 0) {
            error = errno;
            continue;
        }
        error = connectWithin(s, *address, timeout);
        if (error == 0)
            fd_ = s;
        else
            ::close(s);
    }
    ::freeaddrinfo(found);
    if (fd_ < 0)
        return LinkFailure{DriverError::CannotOpen, std::strerror(error)};
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    peer_ = peerOf(fd_, link_);
    return std::nullopt;
}

void TcpTransport::disconnect() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    unread_.clear();
}

void TcpTransport::close() {
    disconnect();
    held_.clear();
}

std::optional<LinkFailure> TcpTransport::holdUnit(int unit) {
    if (held_.count(unit))
        return std::nullopt;
    files::LockTry taken = files::tryLock("tcp " + peer_ + " unit " + std::to_string(unit));
    if (!taken.holder.empty())
        return LinkFailure{DriverError::InUse, taken.holder};
    if (!taken.problem.empty())
        return LinkFailure{DriverError::CannotOpen, taken.problem};
    held_.emplace(unit, std::move(taken.lock));
    return std::nullopt;
}

std::optional<LinkFailure> TcpTransport::drain(Frame request, Timeout timeout, bool& hungUp,
                                               std::vector<std::uint8_t>& dropped) {
    if (auto failure = holdUnit(modbus::unitOf(framing(), request)))
        return failure;
    std::vector<std::uint8_t> stream = std::move(unread_);
    unread_.clear();
    // A stream has no gaps to wait for: whatever is there now is older than the request.
    long n = 0;
    while ((n = readSome(stream, {})) > 0) {
    }
    hungUp = n < 0;
    if (hungUp)
        return std::nullopt;
    const Clock::time_point giveUp = Clock::now() + kTcpAllowance;
    for (;;) {
        const modbus::FrameLength length =
            modbus::frameLength(framing(), modbus::Direction::Answer, stream);
        const bool whole =
            length.state == modbus::FrameLength::State::Known && stream.size() >= length.bytes;
        if (whole) {
            dropped.insert(dropped.end(), stream.begin(),
                           stream.begin() + static_cast<long>(length.bytes));
            stream.erase(stream.begin(), stream.begin() + static_cast<long>(length.bytes));
            continue;
        }
        if (stream.empty())
            return std::nullopt;
        // Whatever follows such bytes could be read only out of step.
        if (length.state == modbus::FrameLength::State::Invalid || Clock::now() >= giveUp) {
            dropped.insert(dropped.end(), stream.begin(), stream.end());
            return open(timeout);
        }
        if ((n = readSome(stream, giveUp - Clock::now())) < 0) {
            hungUp = true;
            return std::nullopt;
        }
    }
}

std::optional<LinkFailure> TcpTransport::send(Frame frame, Timeout timeout) {
    if (const int error = writeAll(fd_, Descriptor::Socket, frame, timeout)) {
        disconnect();
        return LinkFailure{DriverError::LinkBroken, std::strerror(error)};
    }
    return std::nullopt;
}

long TcpTransport::readSome(std::vector<std::uint8_t>& into, Clock::duration wait) {
    return driver::readSome(fd_, into, wait);
}

bool TcpTransport::passesOver(Frame request, Frame, Frame frame) const {
    return frame[0] != request[0] || frame[1] != request[1];
}

bool TcpTransport::mayPassOver(Frame request, Frame earlier, Frame start) const {
    return start.size() < 2 || passesOver(request, earlier, start);
}

std::optional<LinkFailure> TcpTransport::taken(Frame, Frame, Frame rest) {
    unread_.assign(rest.begin(), rest.end());
    return std::nullopt;
}

void TcpTransport::failed(Frame, bool) {
    // The stream may hold the rest of a frame: only a new connection is surely in step.
    disconnect();
}

LinkFailure TcpTransport::hungUp() {
    disconnect();
    return {DriverError::LinkBroken, "the connection was closed"};
}

} // namespace driver
