#include "driver/SerialTransport.h"

#include "driver/Descriptor.h"
#include "driver/OpenHints.h"
#include "serial/PortAliases.h"

#include <algorithm>
#include <cstring>

namespace driver {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// After a failed exchange the line must be quiet this long, or the answer timeout if shorter,
// before the next request: an answer that late is discarded, not taken for the next one's.
constexpr Clock::duration kLongestSettle = 1000ms;

long long roundedUpMilliseconds(Clock::duration d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

} // namespace

SerialTransport::SerialTransport(SerialLink link) : link_(std::move(link)) {}

std::optional<LinkFailure> SerialTransport::open(Timeout) {
    close();
    settle_ = false;
    lastActivity_ = {};
    if (auto stale = serial::staleAliasProblem(link_.port))
        return LinkFailure{DriverError::CannotOpen, *stale};
    link_.device = serial::resolvePortName(link_.port);
    const auto problem = line_.open(
        link_.device, {link_.baud, link_.dataBits, link_.stopBits, link_.parity, link_.rts});
    if (!problem)
        return std::nullopt;
    return LinkFailure{DriverError::CannotOpen, problem->openError
                                                    ? serialOpenFailure(link_, problem->openError)
                                                    : problem->reason};
}

Clock::duration SerialTransport::characterTime() const {
    const int bits = 1 + link_.dataBits + (link_.parity == 'N' ? 0 : 1) + link_.stopBits;
    return std::chrono::nanoseconds(1000000000LL * bits / link_.baud + 1);
}

Clock::duration SerialTransport::frameGap() const {
    // Above 19200 baud the gap is fixed at 1.75 ms rather than 3.5 characters.
    const Clock::duration line =
        link_.baud > 19200 ? Clock::duration(1750us) : characterTime() * 7 / 2;
    return std::max(line, kShortestFrameGap);
}

Clock::duration SerialTransport::settleTime(Timeout timeout) const {
    return std::max(frameGap(), std::min<Clock::duration>(timeout, kLongestSettle));
}

Clock::duration SerialTransport::allowance(std::size_t bytes) const {
    return characterTime() * static_cast<long>(bytes) + frameGap();
}

long SerialTransport::readSome(std::vector<std::uint8_t>& into, Clock::duration wait) {
    const long n = driver::readSome(line_.fd(), into, wait);
    if (n > 0)
        lastActivity_ = Clock::now();
    return n;
}

std::optional<LinkFailure> SerialTransport::waitForQuiet(Clock::duration quiet,
                                                         Clock::duration longest, bool& hungUp) {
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

std::optional<LinkFailure> SerialTransport::drain(Timeout timeout, bool& hungUp) {
    const Clock::duration quiet = settle_ ? settleTime(timeout) : frameGap();
    auto busy = waitForQuiet(quiet, quiet + timeout + allowance(modbus::kLongestRtuFrame), hungUp);
    if (!hungUp && !busy)
        settle_ = false;
    return busy;
}

std::optional<LinkFailure> SerialTransport::send(std::span<const std::uint8_t> frame,
                                                 Timeout timeout) {
    // With RS-485 on, the line driver switches RTS around these bytes itself.
    if (const int error = writeAll(line_.fd(), Descriptor::Line, frame, timeout)) {
        close();
        return LinkFailure{DriverError::LinkBroken, std::strerror(error)};
    }
    return std::nullopt;
}

void SerialTransport::failed() {
    settle_ = true;
    lastActivity_ = std::max(lastActivity_, Clock::now());
}

LinkFailure SerialTransport::hungUp() {
    close();
    return {DriverError::LinkBroken, "the line hung up"};
}

} // namespace driver
