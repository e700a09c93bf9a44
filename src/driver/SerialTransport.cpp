#include "driver/SerialTransport.h"

#include "driver/Descriptor.h"
#include "driver/OpenHints.h"
#include "driver/RtuRules.h"
#include "serial/PortAliases.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace driver {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Frame = Transport::Frame;

// A late answer is waited out for the answer timeout, but at most this long, so that a long
// timeout does not hold up the next action by as much again.
constexpr Clock::duration kLongestSettle = 1000ms;
// Below this the system's scheduling, not the line, decides when a copy sent back to back
// arrives.
constexpr Clock::duration kShortestCopyWindow = 5ms;

bool isPseudoTerminal(int fd) {
    struct stat s {};
    // UNIX98 pseudo-terminals' own majors (Documentation/admin-guide/devices.txt).
    return ::fstat(fd, &s) == 0 && S_ISCHR(s.st_mode) && major(s.st_rdev) >= 136 &&
           major(s.st_rdev) <= 143;
}

long long roundedUpMilliseconds(Clock::duration d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

Clock::duration characterTimeOf(const SerialLink& link) {
    const int bits = 1 + link.dataBits + (link.parity == 'N' ? 0 : 1) + link.stopBits;
    return std::chrono::nanoseconds(1000000000LL * bits / link.baud + 1);
}

} // namespace

Clock::duration frameGapOf(const SerialLink& link) {
    return link.baud > 19200 ? Clock::duration(1750us) : characterTimeOf(link) * 7 / 2;
}

std::optional<std::chrono::milliseconds> latencyTimerOf(const std::string& device,
                                                        const std::string& sysRoot) {
    namespace fs = std::filesystem;
    std::error_code error;
    // A name under /dev/serial/by-id leads to the tty that sysfs knows.
    const fs::path tty = fs::canonical(device, error);
    if (error)
        return std::nullopt;
    std::ifstream in(fs::path(sysRoot) / "class" / "tty" / tty.filename() / "device" /
                     "latency_timer");
    int milliseconds = -1;
    if (!(in >> milliseconds) || milliseconds < 0 || milliseconds > 255)
        return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
}

Clock::duration copyWindowFor(std::optional<std::chrono::milliseconds> latencyTimer) {
    return std::max<Clock::duration>(kShortestCopyWindow,
                                     latencyTimer ? *latencyTimer + 1ms : Clock::duration{});
}

std::string lineLockKey(const std::string& device) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(device, error);
    return "serial " + (error ? device : real.string());
}

SerialTransport::SerialTransport(SerialLink link) : link_(std::move(link)) {}

void SerialTransport::close() {
    if (line_.isOpen())
        ::ioctl(line_.fd(), TIOCNXCL);
    line_.close();
    held_.release();
}

std::optional<LinkFailure> SerialTransport::open(Timeout) {
    // Reopening the same line keeps hold of it throughout.
    const files::Lock before = std::move(held_);
    close();
    lastByte_ = {};
    // Another adapter may be behind the same name now.
    step_.reset();
    if (auto stale = serial::staleAliasProblem(link_.port))
        return LinkFailure{DriverError::CannotOpen, *stale};
    link_.device = serial::resolvePortName(link_.port);
    // Before the device: a holder's exclusive mode would refuse the open without naming it.
    files::LockTry taken = files::tryLock(lineLockKey(link_.device));
    if (!taken.holder.empty())
        return LinkFailure{DriverError::InUse, taken.holder};
    if (!taken.problem.empty())
        return LinkFailure{DriverError::CannotOpen, taken.problem};
    held_ = std::move(taken.lock);
    const auto problem = line_.open(
        link_.device, {link_.baud, link_.dataBits, link_.stopBits, link_.parity, link_.rts});
    if (!problem) {
        // Against programs that know no lock. Root passes over it, and the lock holds then. A
        // pseudo-terminal keeps it after its holder is killed, for as long as its other end is
        // open, so there the lock alone holds.
        if (!isPseudoTerminal(line_.fd()))
            ::ioctl(line_.fd(), TIOCEXCL);
        latencyTimer_ = latencyTimerOf(link_.device);
        // Nothing is known of the line before its opening: the first request waits its t3.5 of
        // quiet from here, as after a byte heard, so that an answer still on its way to an
        // earlier program shows up meanwhile and is waited out.
        lastByte_ = openedAt_ = Clock::now();
        opening_.emplace(frameGapOf(link_));
        return std::nullopt;
    }
    held_.release();
    return LinkFailure{DriverError::CannotOpen, problem->openError
                                                    ? serialOpenFailure(link_, problem->openError)
                                                    : problem->reason};
}

Clock::duration SerialTransport::characterTime() const {
    return characterTimeOf(link_);
}

Clock::duration SerialTransport::settleTime(Timeout timeout) const {
    return std::max(frameGapOf(link_), std::min<Clock::duration>(timeout, kLongestSettle));
}

Clock::duration SerialTransport::allowance(std::size_t bytes) const {
    return characterTime() * static_cast<long>(bytes) + frameGapOf(link_);
}

Clock::duration SerialTransport::firstByteAllowance(std::size_t requestBytes) const {
    return allowance(requestBytes + 1) + (latencyTimer_ ? *latencyTimer_ : 0ms) + 1ms;
}

Clock::duration SerialTransport::quietBefore(Frame request, bool settle, Timeout timeout) const {
    Clock::duration quiet = frameGapOf(link_);
    if (step_.copyCouldSatisfy(request))
        quiet = std::max(quiet, copyWindow());
    if (settle)
        quiet = std::max(quiet, settleTime(timeout));
    return quiet;
}

std::optional<LinkFailure> SerialTransport::openingHeard(std::span<const std::uint8_t> bytes,
                                                         Clock::time_point at, bool last) {
    if (!opening_)
        return std::nullopt;
    std::vector<modbus::HeardFrame> frames;
    if (!bytes.empty())
        opening_->feed(bytes, at, frames);
    else
        opening_->idle(at, frames);
    if (last)
        opening_->finish(frames);
    OtherMasterHeard heard{describe(), {}, 0, {}, 0, {}};
    std::set<int> units;
    for (const auto& frame : frames)
        if (frame.kind == modbus::HeardFrame::Kind::Request) {
            ++heard.requests;
            units.insert(frame.unit);
        }
    if (heard.requests == 0)
        return std::nullopt;
    heard.units.assign(units.begin(), units.end());
    heard.heard = std::chrono::ceil<std::chrono::milliseconds>(at - openedAt_);
    opening_.reset();
    return LinkFailure{DriverError::OtherMaster, otherMasterText(heard, kOtherMasterAdvice)};
}

long SerialTransport::readSome(std::vector<std::uint8_t>& into, Clock::duration wait) {
    const long n = driver::readSome(line_.fd(), into, wait);
    if (n > 0)
        lastByte_ = Clock::now();
    return n;
}

std::optional<LinkFailure> SerialTransport::drain(Frame request, Timeout timeout, bool& hungUp,
                                                  std::vector<std::uint8_t>& dropped) {
    // A late answer matters where it was already arriving, or where it could fit this request.
    bool settle = step_.settles(request);
    const Clock::time_point start = Clock::now();
    Clock::time_point quietUntil{}; // no byte had come by then
    for (;;) {
        const Clock::duration quiet = quietBefore(request, settle, timeout);
        const Clock::time_point from = step_.quietFrom(settle, lastByte_);
        const Clock::time_point quietFrom = from + quiet;
        const Clock::time_point giveUp =
            start + quiet + timeout + allowance(modbus::kLongestRtuFrame);
        const Clock::time_point asked = Clock::now();
        const Clock::duration wait = std::min(quietFrom, giveUp) - asked;
        const std::size_t before = dropped.size();
        const long n = readSome(dropped, wait);
        if (n < 0) {
            hungUp = true;
            opening_.reset(); // the opening again brings its own quiet
            return std::nullopt;
        }
        // Another master's request in the opening quiet: our first request would meet its
        // next one, or its module's answer.
        if (auto other = openingHeard(std::span(dropped).subspan(before), Clock::now(),
                                      Clock::now() >= giveUp))
            return other;
        // Bytes between exchanges put the line out of step, and one that ends its answers
        // with more bytes needs the copy window.
        if (n > 0) {
            settle = true;
            step_.bytesBeforeRequest();
        } else {
            quietUntil = asked + std::max(wait, Clock::duration::zero());
            if (Clock::now() >= quietFrom)
                break;
        }
        if (Clock::now() >= giveUp)
            return LinkFailure{DriverError::LineBusy,
                               std::to_string(roundedUpMilliseconds(Clock::now() - start)) + " ms" +
                                   (step_.afterFailure() ? " after a failed exchange" : "")};
    }
    // A request let out only now that the quiet has passed is one all the same.
    if (auto other = openingHeard({}, Clock::now(), true))
        return other;
    step_.inStep(quietUntil >= lastByte_ + copyWindow());
    return std::nullopt;
}

std::optional<LinkFailure> SerialTransport::send(Frame frame, Timeout timeout) {
    opening_.reset();
    // With RS-485 on, the line driver switches RTS around these bytes itself.
    if (const int error = writeAll(line_.fd(), Descriptor::Line, frame, timeout)) {
        close();
        return LinkFailure{DriverError::LinkBroken, std::strerror(error)};
    }
    return std::nullopt;
}

bool SerialTransport::passesOver(Frame request, Frame earlier, Frame frame) const {
    return rtu::passesOver(request, earlier, frame);
}

bool SerialTransport::mayPassOver(Frame request, Frame earlier, Frame start) const {
    return rtu::mayPassOver(request, earlier, start);
}

std::optional<LinkFailure> SerialTransport::taken(Frame request, Frame answer, Frame rest) {
    return step_.taken(request, answer, rest);
}

void SerialTransport::failed(Frame request, bool answerBytes) {
    step_.failed(request, answerBytes);
}

LinkFailure SerialTransport::hungUp() {
    close();
    return {DriverError::LinkBroken, "the line hung up"};
}

} // namespace driver
