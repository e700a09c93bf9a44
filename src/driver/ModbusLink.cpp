#include "driver/ModbusLink.h"

#include "driver/LinkTrace.h"
#include "driver/OpenHints.h"
#include "modbus/Frame.h"
#include "modbus/Request.h"
#include "serial/PortAliases.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace driver {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The least quiet that ends a frame: below this the system's scheduling, not the line, decides
// when bytes arrive.
constexpr Clock::duration kShortestFrameGap = 5ms;
// After a failed exchange the line must be quiet this long, or the answer timeout if shorter,
// before the next request: an answer that late is discarded, not taken for the next one's.
constexpr Clock::duration kLongestSettle = 1000ms;
// TCP has no line speed; what a gateway may add to the answer timeout.
constexpr Clock::duration kTcpAllowance = 20ms;

modbus::Framing framingOf(const Link& link) {
    return std::holds_alternative<SerialLink>(link) ? modbus::Framing::Rtu : modbus::Framing::Tcp;
}

long long roundedUpMilliseconds(Clock::duration d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

timespec timespecOf(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(d, {})).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Waits for `events` on `fd`; the events seen, 0 on time-out, -1 on error.
int waitFor(int fd, short events, Clock::duration wait) {
    pollfd polled{fd, events, 0};
    const timespec limit = timespecOf(wait);
    const int ready = ::ppoll(&polled, 1, &limit, nullptr);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    return ready == 0 ? 0 : polled.revents;
}

std::string bytesText(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Connects `s` within `wait`; 0, or the reason as an errno value.
int connectWithin(int s, const addrinfo& address, Clock::duration wait) {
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

} // namespace

ModbusLink::ModbusLink(Link link, int address, int timeoutMilliseconds)
    : link_(std::move(link)), address_(address), timeoutMilliseconds_(timeoutMilliseconds) {}

ModbusLink::~ModbusLink() {
    close();
}

std::optional<LinkFailure> ModbusLink::open() {
    close();
    settle_ = false;
    lastActivity_ = {};
    if (auto* serial = std::get_if<SerialLink>(&link_))
        return openSerial(*serial);
    return openTcp(std::get<TcpLink>(link_));
}

std::optional<LinkFailure> ModbusLink::openSerial(SerialLink& serial) {
    if (auto stale = serial::staleAliasProblem(serial.port))
        return LinkFailure{DriverError::CannotOpen, *stale};
    serial.device = serial::resolvePortName(serial.port);
    if (const auto problem =
            line_.open(serial.device,
                       {serial.baud, serial.dataBits, serial.stopBits, serial.parity, serial.rts}))
        return LinkFailure{DriverError::CannotOpen,
                           problem->openError ? serialOpenFailure(serial, problem->openError)
                                              : problem->reason};
    fd_ = line_.fd();
    return std::nullopt;
}

std::optional<LinkFailure> ModbusLink::openTcp(const TcpLink& tcp) {
    // A host that cannot be resolved is worded as such, not as a refused connection.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(tcp.host.c_str(), tcp.port.c_str(), &hints, &found)) {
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
        error = connectWithin(s, *address, std::chrono::milliseconds(timeoutMilliseconds_));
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
    return std::nullopt;
}

void ModbusLink::close() {
    if (line_.isOpen())
        line_.close();
    else if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Clock::duration ModbusLink::characterTime() const {
    const auto* serial = std::get_if<SerialLink>(&link_);
    if (!serial)
        return {};
    const int bits = 1 + serial->dataBits + (serial->parity == 'N' ? 0 : 1) + serial->stopBits;
    return std::chrono::nanoseconds(1000000000LL * bits / serial->baud + 1);
}

Clock::duration ModbusLink::frameGap() const {
    const auto* serial = std::get_if<SerialLink>(&link_);
    // Above 19200 baud the gap is fixed at 1.75 ms rather than 3.5 characters.
    const Clock::duration line = !serial                ? Clock::duration{}
                                 : serial->baud > 19200 ? Clock::duration(1750us)
                                                        : characterTime() * 7 / 2;
    return std::max(line, kShortestFrameGap);
}

Clock::duration ModbusLink::settleTime() const {
    return std::max(
        frameGap(),
        std::min<Clock::duration>(std::chrono::milliseconds(timeoutMilliseconds_), kLongestSettle));
}

Clock::duration ModbusLink::allowance(std::size_t bytes) const {
    if (!std::holds_alternative<SerialLink>(link_))
        return kTcpAllowance;
    return characterTime() * static_cast<long>(bytes) + frameGap();
}

long ModbusLink::readSome(std::vector<std::uint8_t>& into, Clock::duration wait) {
    const int events = waitFor(fd_, POLLIN, wait);
    if (events < 0)
        return -1;
    if (events == 0)
        return 0;
    std::uint8_t buffer[512];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
        into.insert(into.end(), buffer, buffer + n);
        lastActivity_ = Clock::now();
        return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return -1; // the end of the stream, or a line whose other side has gone
}

std::optional<LinkFailure> ModbusLink::waitForQuiet(Clock::duration quiet, Clock::duration longest,
                                                    bool& hungUp) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point giveUp = start + longest;
    std::vector<std::uint8_t> discarded;
    for (;;) {
        const Clock::time_point quietFrom = lastActivity_ + quiet;
        const Clock::time_point now = Clock::now();
        const long n = readSome(discarded, std::min(quietFrom, giveUp) - now);
        discarded.clear();
        if (n < 0) {
            hungUp = true;
            return std::nullopt;
        }
        if (n == 0 && Clock::now() >= quietFrom)
            return std::nullopt;
        if (Clock::now() >= giveUp)
            return LinkFailure{DriverError::LineBusy,
                               std::to_string(roundedUpMilliseconds(Clock::now() - start)) + " ms"};
    }
}

std::optional<LinkFailure> ModbusLink::prepare() {
    const bool serial = std::holds_alternative<SerialLink>(link_);
    for (int attempt = 0;; ++attempt) {
        bool hungUp = false;
        std::optional<LinkFailure> busy;
        if (serial) {
            const Clock::duration quiet = settle_ ? settleTime() : frameGap();
            busy = waitForQuiet(quiet,
                                quiet + std::chrono::milliseconds(timeoutMilliseconds_) +
                                    allowance(modbus::kLongestRtuFrame),
                                hungUp);
        } else {
            // A stream has no gaps to wait for: whatever is there now is older than the request.
            std::vector<std::uint8_t> discarded;
            long n = 0;
            while ((n = readSome(discarded, {})) > 0)
                discarded.clear();
            hungUp = n < 0;
        }
        if (!hungUp) {
            if (!busy)
                settle_ = false;
            return busy;
        }
        // Nothing is sent yet, so a restarted module or a replugged adapter costs no action.
        if (attempt > 0) {
            close();
            return LinkFailure{DriverError::LinkBroken, "it hung up"};
        }
        if (auto failure = open())
            return failure;
    }
}

std::optional<LinkFailure> ModbusLink::send(const std::vector<std::uint8_t>& frame) {
    // With RS-485 on, the line driver switches RTS around these bytes itself.
    const bool line = line_.isOpen();
    for (std::size_t sent = 0; sent < frame.size();) {
        const std::size_t left = frame.size() - sent;
        const ssize_t n = line ? ::write(fd_, frame.data() + sent, left)
                               : ::send(fd_, frame.data() + sent, left, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR) &&
            waitFor(fd_, POLLOUT, std::chrono::milliseconds(timeoutMilliseconds_)) > 0)
            continue;
        const int error = n < 0 && errno != EAGAIN ? errno : ETIMEDOUT;
        close();
        return LinkFailure{DriverError::LinkBroken, std::strerror(error)};
    }
    return std::nullopt;
}

std::optional<LinkFailure> ModbusLink::receive(const std::vector<std::uint8_t>& request,
                                               Clock::duration bound,
                                               std::vector<std::uint8_t>& answer) {
    const modbus::Framing framing = framingOf(link_);
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        const modbus::FrameLength length =
            modbus::frameLength(framing, modbus::Direction::Answer, answer);
        const bool whole =
            length.state == modbus::FrameLength::State::Known && answer.size() >= length.bytes;
        // A whole frame of another transaction is a late answer to an earlier request.
        if (whole && framing == modbus::Framing::Tcp &&
            (answer[0] != request[0] || answer[1] != request[1])) {
            answer.erase(answer.begin(), answer.begin() + static_cast<long>(length.bytes));
            continue;
        }
        if (length.state == modbus::FrameLength::State::Invalid)
            return std::nullopt; // the check names what is wrong with it
        // A header that is not this request's tells all: another function's frame may be of
        // any length, and the settle time absorbs its rest.
        if (!whole) {
            const modbus::FrameFault early = modbus::checkAnswer(framing, request, answer).fault;
            if (early == modbus::FrameFault::OtherUnit ||
                early == modbus::FrameFault::OtherFunction)
                return std::nullopt;
        }
        if (whole) {
            // Bytes that follow within a frame gap belong to no answer: a doubled answer, noise.
            for (;;) {
                const Clock::time_point quietFrom = lastActivity_ + frameGap();
                const long n = readSome(answer, quietFrom - Clock::now());
                if (n < 0 || (n == 0 && Clock::now() >= quietFrom))
                    return std::nullopt;
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            if (answer.empty())
                return LinkFailure{DriverError::NoAnswer,
                                   std::to_string(timeoutMilliseconds_) + " ms"};
            return LinkFailure{
                DriverError::IncompleteAnswer,
                (length.state == modbus::FrameLength::State::Known
                     ? std::to_string(answer.size()) + " of " + bytesText(length.bytes)
                     : bytesText(answer.size())) +
                    " within " + std::to_string(roundedUpMilliseconds(bound)) + " ms"};
        }
        if (readSome(answer, deadline - now) < 0) {
            close();
            return LinkFailure{DriverError::LinkBroken, framing == modbus::Framing::Tcp
                                                            ? "the connection was closed"
                                                            : "the line hung up"};
        }
    }
}

std::optional<LinkFailure> ModbusLink::failed(LinkFailure failure) {
    if (std::holds_alternative<TcpLink>(link_)) {
        // The stream may hold the rest of a frame: only a new connection is surely in step.
        close();
    } else {
        settle_ = true;
        lastActivity_ = std::max(lastActivity_, Clock::now());
    }
    return failure;
}

std::optional<LinkFailure> ModbusLink::exchange(std::span<const std::uint8_t> pdu,
                                                std::size_t answerPduBytes,
                                                std::vector<std::uint16_t>& registers) {
    if (!isOpen())
        if (auto failure = open())
            return failure;
    if (auto failure = prepare())
        return failure;
    const modbus::Framing framing = framingOf(link_);
    const std::vector<std::uint8_t> request =
        modbus::frameAdu(framing, address_, pdu, ++transaction_);
    if (auto failure = send(request))
        return failure;
    traceRequestSent(framing, request);
    const std::size_t answerBytes =
        answerPduBytes + (framing == modbus::Framing::Rtu ? 3 : modbus::kMbapHeaderLength);
    const Clock::duration bound =
        std::chrono::milliseconds(timeoutMilliseconds_) + allowance(request.size() + answerBytes);
    std::vector<std::uint8_t> answer;
    const auto failure = receive(request, bound, answer);
    if (!answer.empty())
        traceAnswerReceived(framing, request, answer);
    if (failure)
        return failed(*failure);

    const modbus::AnswerCheck check = modbus::checkAnswer(framing, request, answer);
    switch (check.outcome) {
    case modbus::AnswerCheck::Outcome::Registers:
        registers = check.registers;
        return std::nullopt;
    case modbus::AnswerCheck::Outcome::Exception:
        return LinkFailure{DriverError::Exception, modbus::exceptionName(check.exceptionCode)};
    case modbus::AnswerCheck::Outcome::Fault:
        break;
    }
    return failed({check.fault == modbus::FrameFault::BadChecksum ? DriverError::BadChecksum
                                                                  : DriverError::BadAnswer,
                   modbus::describeFrameFault(check.fault)});
}

std::optional<LinkFailure> ModbusLink::readRegisters(int first, int count, std::uint16_t* values) {
    for (int done = 0; done < count;) {
        const int chunk = std::min(count - done, modbus::kMostRegistersRead);
        std::vector<std::uint16_t> registers;
        // Function code, byte count, two bytes a register.
        if (auto failure = exchange(modbus::readRegistersPdu(first + done, chunk),
                                    2 + 2 * static_cast<std::size_t>(chunk), registers))
            return failure;
        std::copy(registers.begin(), registers.end(), values + done);
        done += chunk;
    }
    return std::nullopt;
}

std::optional<LinkFailure> ModbusLink::writeRegisters(int first, int count,
                                                      const std::uint16_t* values) {
    for (int done = 0; done < count;) {
        const int chunk = std::min(count - done, modbus::kMostRegistersWritten);
        std::vector<std::uint16_t> echoed;
        // Function code, start address, quantity.
        if (auto failure = exchange(
                modbus::writeRegistersPdu(
                    first + done, std::span(values + done, static_cast<std::size_t>(chunk))),
                5, echoed))
            return failure;
        done += chunk;
    }
    return std::nullopt;
}

} // namespace driver
