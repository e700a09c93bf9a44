/*
 * Opens TCP connections for the driver and checks whether a gateway answers in the other framing:
 * RTU where Modbus TCP was set, or the reverse. connectTcp resolves the host and tries each
 * address with a non-blocking connect bounded by the timeout. It records the peer in numbers, and
 * lock keys are built from that peer. otherFramingAnswerOn reads on into bytes already received on
 * an open connection until the other framing's answer is whole. askInOtherFraming instead opens a
 * connection of its own, takes the other framing's lock and sends the request framed the other
 * way. Both judge the answer with answersInOtherFraming and word the advice with otherFramingText.
 */
#include "driver/TcpConnect.h"

#include "driver/Descriptor.h"
#include "files/Lock.h"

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

using Clock = Transport::Clock;

// Only two framings are told apart, so anything that is not Tcp maps to Tcp.
modbus::Framing otherOf(modbus::Framing framing) {
    return framing == modbus::Framing::Tcp ? modbus::Framing::Rtu : modbus::Framing::Tcp;
}

// Connects `s` within `wait`; 0, or the reason as an errno value.
int connectWithin(int s, const addrinfo& address, Clock::duration wait) {
    if (::connect(s, address.ai_addr, address.ai_addrlen) == 0)
        return 0;
    // On a non-blocking socket the connect normally reports EINPROGRESS; any other errno fails the
    // attempt at once.
    if (errno != EINPROGRESS)
        return errno;
    // Writability ends the attempt whether it succeeded or not; its outcome is then read from
    // SO_ERROR.
    const int events = waitFor(s, POLLOUT, wait);
    if (events == 0)
        return ETIMEDOUT;
    if (events < 0)
        return errno;
    // SO_ERROR holds the pending connect's result: 0 once connected, otherwise its errno, such as
    // ECONNREFUSED.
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
    // If either call fails, the configured host and port stand for the peer, so two names of one
    // gateway then give two keys.
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return link.host + ":" + link.port;
    return std::string(host) + ":" + port;
}

// An answer frame of `framing` at the start of `bytes`: its length, or 0 while none is whole.
std::size_t wholeFrame(modbus::Framing framing, Transport::Frame bytes) {
    const modbus::FrameLength length =
        modbus::frameLength(framing, modbus::Direction::Answer, bytes);
    // Both a Known length and enough bytes are needed: a length of 8 with 5 bytes present gives 0.
    return length.state == modbus::FrameLength::State::Known && bytes.size() >= length.bytes
               ? length.bytes
               : 0;
}

} // namespace

std::optional<LinkFailure> connectTcp(const TcpLink& link, Transport::Timeout timeout,
                                      TcpConnection& into) {
    // A host that cannot be resolved is worded as such, not as a refused connection.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(link.host.c_str(), link.port.c_str(), &hints, &found)) {
        const bool unknown = rc == EAI_NONAME
#ifdef EAI_NODATA
                             || rc == EAI_NODATA
#endif
            ;
        // With EAI_SYSTEM the reason is in errno, not in gai_strerror.
        return LinkFailure{DriverError::CannotOpen, unknown ? std::string("unknown host")
                                                    : rc == EAI_SYSTEM
                                                        ? std::string(std::strerror(errno))
                                                        : std::string(::gai_strerror(rc))};
    }
    // Each failed attempt overwrites this, so the last address tried supplies the reported reason.
    int error = ECONNREFUSED;
    int fd = -1;
    // The loop stops at the first address that connects, and each attempt gets the whole timeout,
    // so the total can be several timeouts.
    for (const addrinfo* address = found; address && fd < 0; address = address->ai_next) {
        const int s =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                     address->ai_protocol);
        if (s < 0) {
            error = errno;
            continue;
        }
        error = connectWithin(s, *address, timeout);
        if (error == 0)
            fd = s;
        else
            ::close(s);
    }
    ::freeaddrinfo(found);
    if (fd < 0)
        return LinkFailure{DriverError::CannotOpen, std::strerror(error)};
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    into = {fd, peerOf(fd, link)};
    return std::nullopt;
}

std::string tcpLockKey(modbus::Framing framing, const std::string& peer, int unit) {
    // Modbus TCP is locked per unit on the peer, and RTU over TCP is locked for the whole peer,
    // because the server's serial line is one line.
    return framing == modbus::Framing::Tcp ? "tcp " + peer + " unit " + std::to_string(unit)
                                           : "rtutcp " + peer;
}

std::string otherFramingText(const TcpLink& link) {
    TcpLink other = link;
    other.framing = otherOf(link.framing);
    // Modbus TCP carries no echo.
    if (other.framing == modbus::Framing::Tcp)
        other.fields.echo = LinkFields{}.echo;
    return describeLink(link) + " answers in " +
           (other.framing == modbus::Framing::Rtu ? "RTU" : "Modbus TCP") + " framing: use " +
           connectionText(other);
}

bool answersInOtherFraming(const TcpLink& link, int unit, Transport::Frame pdu,
                           Transport::Frame bytes) {
    const modbus::Framing other = otherOf(link.framing);
    const std::size_t whole = wholeFrame(other, bytes);
    if (whole == 0 || !frameIntact(other, bytes.first(whole)))
        return false;
    // The other framing's request, transaction id and all, as the answer echoes it.
    std::vector<std::uint8_t> request = modbus::frameAdu(other, unit, pdu);
    if (other == modbus::Framing::Tcp) {
        request[0] = bytes[0];
        request[1] = bytes[1];
    }
    // Any outcome other than Fault counts as an answer in the other framing.
    return modbus::checkAnswer(other, request, bytes.first(whole)).outcome !=
           modbus::AnswerCheck::Outcome::Fault;
}

std::optional<std::string> otherFramingAnswerOn(const TcpLink& link, int fd,
                                                Transport::Frame request,
                                                std::vector<std::uint8_t>& bytes,
                                                Transport::Clock::duration wait) {
    const modbus::Framing other = otherOf(link.framing);
    const int unit = modbus::unitOf(link.framing, request);
    const auto pdu = modbus::pduOf(link.framing, request);
    // The request could not be read in its own framing, so there is nothing to compare an answer
    // with.
    if (unit < 0 || pdu.empty())
        return std::nullopt;
    for (const auto deadline = Clock::now() + wait;;) {
        const modbus::FrameLength length =
            modbus::frameLength(other, modbus::Direction::Answer, bytes);
        if (length.state == modbus::FrameLength::State::Invalid)
            return std::nullopt;
        if (length.state == modbus::FrameLength::State::Known && bytes.size() >= length.bytes)
            break;
        // With fd below 0, only the bytes already held are judged; a hang-up or the deadline ends
        // the wait with nothing.
        if (Clock::now() >= deadline || fd < 0 || readSome(fd, bytes, deadline - Clock::now()) < 0)
            return std::nullopt;
    }
    if (!answersInOtherFraming(link, unit, pdu, bytes))
        return std::nullopt;
    return otherFramingText(link);
}

std::optional<std::string> askInOtherFraming(const TcpLink& link, int unit, Transport::Frame pdu,
                                             Transport::Timeout timeout,
                                             Transport::Clock::duration wait) {
    TcpConnection connection;
    if (connectTcp(link, timeout, connection))
        return std::nullopt;
    const modbus::Framing other = otherOf(link.framing);
    std::optional<std::string> named;
    files::LockTry held = files::tryLock(tcpLockKey(other, connection.peer, unit));
    // The request is sent only if the lock was free with no problem; otherwise the connection is
    // closed without asking.
    if (held.holder.empty() && held.problem.empty()) {
        const std::vector<std::uint8_t> request = modbus::frameAdu(other, unit, pdu, 1);
        std::vector<std::uint8_t> bytes;
        if (writeAll(connection.fd, Descriptor::Socket, request, timeout) == 0) {
            const auto deadline = Clock::now() + wait;
            // Reading stops at a whole frame, at bytes that cannot start one, at the deadline, or
            // when the read reports a hang-up.
            while (wholeFrame(other, bytes) == 0 &&
                   modbus::frameLength(other, modbus::Direction::Answer, bytes).state !=
                       modbus::FrameLength::State::Invalid &&
                   Clock::now() < deadline &&
                   readSome(connection.fd, bytes, deadline - Clock::now()) >= 0) {
            }
        }
        if (answersInOtherFraming(link, unit, pdu, bytes))
            named = otherFramingText(link);
    }
    ::close(connection.fd);
    return named;
}

} // namespace driver
