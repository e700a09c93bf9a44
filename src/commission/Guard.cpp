/*
 * Listens to a serial line before a job sends on it. The line is opened read-only under the same
 * lock the driver takes. Its bytes are fed through a frame sniffer for the window, and then until
 * the line has been quiet for a frame gap. Heard counts framed requests and the units they name,
 * and groups unframed bytes into bursts. listenForOtherMaster turns this into a report, guardLine
 * throws it, LineGuard keeps one listening outcome per line, and LineGuards hands each connection
 * its guard across the bus threads.
 */
#include "commission/Guard.h"

#include "com/Utf.h"
#include "device/LineSettings.h"
#include "driver/Descriptor.h"
#include "driver/OpenHints.h"
#include "driver/SerialTransport.h"
#include "files/Lock.h"
#include "modbus/Sniffer.h"
#include "serial/PortAliases.h"
#include "text/Failure.h"
#include "text/Number.h"

#include <algorithm>
#include <set>
#include <vector>

namespace commission {

namespace {

using namespace std::chrono_literals;
using Clock = modbus::HeardClock;

// How much longer than its window a guard waits for the line to fall quiet: a line that never
// does is a busy line, which the job's own drain then names.
constexpr Clock::duration kLongestQuietWait = 1s;
// A read's wait while the window lasts, so that `stop` is looked at.
constexpr Clock::duration kLongestRead = 50ms;

// Throws with the driver's own wording for a port that cannot be opened.
[[noreturn]] void cannotOpen(const driver::SerialLink& link, const std::string& reason) {
    throw text::Failure(com::utf16FromUtf8(
        driver::describe(driver::DriverError::CannotOpen, "", driver::describeLink(link), reason)));
}

// The line opened as the driver would open it, but read-only, and held as the driver holds it:
// a line another VORD program sends on is named as that program's, not listened to.
files::Lock openToListen(serial::SerialLine& line, driver::SerialLink& link) {
    // The order matters: a stale alias is refused first, then the port name is resolved, then the
    // lock is taken. A line held by another program is therefore reported as in use rather than
    // opened.
    if (auto stale = serial::staleAliasProblem(link.port))
        cannotOpen(link, *stale);
    link.device = serial::resolvePortName(link.port);
    files::LockTry taken = files::tryLock(driver::lineLockKey(link.device));
    if (!taken.holder.empty())
        throw text::Failure(com::utf16FromUtf8(driver::describe(
            driver::DriverError::InUse, "", driver::describeLink(link), taken.holder)));
    if (!taken.problem.empty())
        cannotOpen(link, taken.problem);
    const auto problem =
        line.openToListen(link.device, {link.baud, link.dataBits, link.stopBits, link.parity});
    if (problem)
        cannotOpen(link, problem->openError ? driver::serialOpenFailure(link, problem->openError)
                                            : problem->reason);
    // The caller keeps the lock for as long as it listens.
    return std::move(taken.lock);
}

// Tallies sniffed frames: each request and its unit, and bursts of undecoded bytes. A new burst
// starts when an undecoded frame begins more than kBurstQuiet (50 ms) after the previous one
// ended. A frame starting 30 ms after the last one ended joins that burst; one starting 80 ms
// after starts a new burst.
class Heard {
public:
    void take(const std::vector<modbus::HeardFrame>& frames) {
        for (const auto& frame : frames) {
            if (frame.kind == modbus::HeardFrame::Kind::Request) {
                ++requests_;
                // The set drops repeated units and keeps them ascending for units().
                units_.insert(frame.unit);
            } else if (frame.kind == modbus::HeardFrame::Kind::Undecoded) {
                // The first undecoded frame always starts a burst.
                if (!lastUnframed_ || frame.start - *lastUnframed_ > kBurstQuiet)
                    ++unframedBursts_;
                lastUnframed_ = frame.end;
            }
        }
    }
    long requests() const { return requests_; }
    long unframedBursts() const { return unframedBursts_; }
    std::vector<int> units() const { return {units_.begin(), units_.end()}; }

private:
    long requests_ = 0;
    std::set<int> units_;
    long unframedBursts_ = 0;
    std::optional<Clock::time_point> lastUnframed_;
};

} // namespace

LineHeard listenToLine(const driver::Link& link, std::chrono::milliseconds window,
                       const std::function<bool()>& stop) {
    const auto* given = std::get_if<driver::SerialLink>(&link);
    // A non-serial link, or a window of zero or less, returns an empty result without opening
    // anything.
    if (!given || window <= 0ms)
        return {};
    driver::SerialLink serialLink = *given;
    serial::SerialLine line;
    // The lock lives until return, so the line stays held for the whole of the listening.
    const files::Lock held = openToListen(line, serialLink);

    const Clock::duration gap = driver::frameGapOf(serialLink);
    modbus::FrameSniffer sniffer(gap);
    Heard heard;
    std::vector<modbus::HeardFrame> frames;
    std::vector<std::uint8_t> bytes;
    const Clock::time_point start = Clock::now();
    const Clock::time_point windowEnd = start + window;
    // The total listening is capped at the window plus kLongestQuietWait.
    const Clock::time_point giveUp = windowEnd + kLongestQuietWait;
    Clock::time_point lastByte = start;
    for (;;) {
        const Clock::time_point now = Clock::now();
        // After the window, only until the line has been quiet for a frame gap.
        const Clock::time_point until = now < windowEnd ? windowEnd : lastByte + gap;
        // Listening stops once the window is past and the line has been quiet for a gap, or at the
        // cap, or when stop asks.
        if ((now >= windowEnd && now >= until) || now >= giveUp || (stop && stop()))
            break;
        bytes.clear();
        // Each read waits at most 50 ms, so stop is polled often. With 400 ms of the window left,
        // a read still waits no more than 50 ms.
        const long n =
            driver::readSome(line.fd(), bytes, std::min({until - now, giveUp - now, kLongestRead}));
        if (n < 0)
            break; // the line hung up: the job meets that itself
        const Clock::time_point at = Clock::now();
        frames.clear();
        if (n > 0) {
            lastByte = at;
            sniffer.feed(bytes, at, frames);
        } else {
            // A read that brings no bytes lets the sniffer close a frame on silence. Only real
            // bytes move lastByte.
            sniffer.idle(at, frames);
        }
        heard.take(frames);
    }
    frames.clear();
    // This flushes any frame still open when listening ended.
    sniffer.finish(frames);
    heard.take(frames);
    LineHeard result;
    result.unframedBursts = heard.unframedBursts();
    if (heard.requests() > 0)
        result.master = driver::OtherMasterHeard{
            driver::describeLink(serialLink), heard.units(), heard.requests(), window, 0, {}};
    return result;
}

std::optional<driver::OtherMasterHeard> listenForOtherMaster(const driver::Link& link,
                                                             std::chrono::milliseconds window,
                                                             const std::function<bool()>& stop) {
    LineHeard heard = listenToLine(link, window, stop);
    // The requests found are returned as they are, and with none, too few unframed bursts return
    // nothing. std::get cannot throw here: a non-serial link yields zero bursts, which fails
    // otherSetting.
    if (heard.master || !heard.otherSetting())
        return heard.master;
    const auto& serialLink = std::get<driver::SerialLink>(link);
    driver::OtherMasterHeard other;
    other.line = driver::describeLink(serialLink);
    other.heard = window;
    other.unframedBursts = heard.unframedBursts;
    other.listenedAt = device::settingText(
        {serialLink.baud, serialLink.dataBits, serialLink.stopBits, serialLink.parity});
    return other;
}

void guardLine(const driver::Link& link, std::chrono::milliseconds window, std::string_view advice,
               const std::function<bool()>& stop) {
    if (const auto heard = listenForOtherMaster(link, window, stop))
        throw OtherMasterPolls(com::utf16FromUtf8(driver::otherMasterText(*heard, advice)));
}

com::Outcome<std::chrono::milliseconds> listenWindowFromEnvironment(const char* environment) {
    // Null or empty gives the default. Text such as "abc" or "70000" falls outside 0 to 60000 and
    // gives the worded problem.
    if (!environment || !*environment)
        return kDefaultListenWindow;
    const auto number = text::boundedNumber(environment, 0, kLongestListenWindow.count());
    if (!number)
        return com::problem("VORD_LISTEN holds '" + std::string(environment) +
                            "', not a whole number of milliseconds from 0 to " +
                            std::to_string(kLongestListenWindow.count()) +
                            ": set it so, or unset it for the default of " +
                            std::to_string(kDefaultListenWindow.count()));
    return std::chrono::milliseconds(*number);
}

// Only the first call listens; its refusal, and whether it came from another master, are stored so
// that every later call throws the same.
void LineGuard::check(const std::string& connection) {
    if (!checked_) {
        checked_ = true;
        try {
            if (const auto link = driver::parseConnection(connection))
                guardLine(*link, choices_.window, choices_.otherMasterAdvice, stop_);
        } catch (const OtherMasterPolls& failure) {
            refusal_ = failure.message();
            otherMaster_ = true;
        } catch (const text::Failure& failure) {
            refusal_ = failure.message();
        }
        // Listening cut short may have ended before another master's first request.
        if (!refusal_ && stop_ && stop_())
            refusal_ = u"not asked: interrupted";
    }
    if (refusal_ && otherMaster_)
        throw OtherMasterPolls(*refusal_);
    if (refusal_)
        throw text::Failure(*refusal_);
}

void LineGuards::check(const std::string& connection) {
    LineGuard* guard = nullptr;
    {
        const std::lock_guard held(lock_);
        // The mutex guards only the lookup or insertion. A std::map node keeps its address, so the
        // pointer stays valid after the lock is released, and try_emplace builds a guard only for
        // a new connection.
        guard = &guards_.try_emplace(connection, choices_, stop_).first->second;
    }
    guard->check(connection); // each line's on its own bus's thread alone
}

} // namespace commission
