#include "commission/Listen.h"

#include "com/Utf.h"
#include "commission/Heard.h"
#include "driver/OpenHints.h"
#include "driver/SerialTransport.h"
#include "serial/PortAliases.h"
#include "serial/SerialLine.h"
#include "text/Failure.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <set>
#include <unistd.h>

namespace commission {

namespace {

using namespace std::chrono_literals;
using Clock = modbus::HeardClock;

// Short enough that a stop asked for is heard at once and a frame's end is let out soon after
// the gap that ends it.
constexpr auto kReadWait = 10ms;
// A module answers within the driver's own answer timeout; a master that waits longer polls
// no module of this family.
constexpr auto kNoAnswerAfter = 1000ms;

// The line opened read-only at `setting`, a COMn resolved afresh as the driver does.
void openToListen(serial::SerialLine& line, driver::SerialLink& link) {
    if (auto stale = serial::staleAliasProblem(link.port))
        throw text::Failure(com::utf16FromUtf8("Cannot listen on " + link.port + ": " + *stale));
    link.device = serial::resolvePortName(link.port.empty() ? link.device : link.port);
    if (link.port.empty())
        link.port = link.device;
    const auto problem = line.openToListen(link.device, {link.baud, link.dataBits, link.stopBits,
                                                         link.parity, serial::RtsControl::None});
    if (!problem)
        return;
    const std::string reason =
        problem->openError ? driver::serialOpenFailure(link, problem->openError) : problem->reason;
    throw text::Failure(
        com::utf16FromUtf8("Cannot listen on " + driver::describeLink(link) + ": " + reason));
}

// Waits up to `wait` for bytes and reads what came, giving it to `take` with its time. The
// reason once the line has gone away (an adapter unplugged, the far end of a pseudo-terminal
// closed). Once a read per wake: a terminal that reads no bytes when woken has hung up, while
// one read again later reads none just because none are left.
template <typename Take>
std::optional<std::string> readWaiting(int fd, Clock::duration wait, Take&& take) {
    pollfd waiting{fd, POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    const int ready = ::poll(&waiting, 1, static_cast<int>(ms));
    if (ready < 0 && errno != EINTR)
        return std::string(std::strerror(errno));
    if (ready <= 0)
        return std::nullopt;
    std::array<std::uint8_t, 512> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
        take(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)),
             Clock::now());
        return std::nullopt;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return std::nullopt;
    return std::string(got == 0 ? "it hung up" : std::strerror(errno));
}

// Listens on `fd` until `until` or `stop`, giving each batch of frames cut, with the time, to
// `cut` (an empty batch too, so that the caller's own time passes), the last once the line is
// left. The reason the line went away, or empty.
template <typename Cut>
std::string hearFrames(int fd, modbus::FrameSniffer& sniffer,
                       std::optional<Clock::time_point> until, const std::function<bool()>& stop,
                       Cut&& cut) {
    std::vector<modbus::HeardFrame> frames;
    std::string lost;
    for (;;) {
        const auto now = Clock::now();
        if ((until && now >= *until) || (stop && stop()))
            break;
        const Clock::duration wait =
            until ? std::min<Clock::duration>(kReadWait, *until - now) : Clock::duration(kReadWait);
        bool came = false;
        const auto gone = readWaiting(fd, wait, [&](auto bytes, Clock::time_point at) {
            sniffer.feed(bytes, at, frames);
            came = true;
        });
        const auto after = Clock::now();
        if (!came)
            sniffer.idle(after, frames);
        cut(frames, after, false);
        frames.clear();
        if (gone) {
            lost = "the line went away (" + *gone + ")";
            break;
        }
    }
    sniffer.finish(frames);
    cut(frames, Clock::now(), true);
    return lost;
}

// The events of a batch, in the order they began: undecoded bytes as they come, exchanges as
// the pairer closes them.
class EventOrder {
public:
    explicit EventOrder(const std::function<void(const HeardEvent&)>& heard, UnitTally& tally)
        : heard_(heard), tally_(tally), pairer_(kNoAnswerAfter) {}

    void take(std::vector<modbus::HeardFrame>& frames, Clock::time_point now, bool last) {
        for (auto& frame : frames) {
            if (frame.kind == modbus::HeardFrame::Kind::Undecoded)
                events_.push_back(eventOf(frame));
            else
                pairer_.take(frame, exchanges_);
        }
        pairer_.idle(now, exchanges_);
        if (last)
            pairer_.finish(exchanges_);
        for (const auto& exchange : exchanges_)
            events_.push_back(eventOf(exchange));
        exchanges_.clear();
        std::stable_sort(events_.begin(), events_.end(),
                         [](const HeardEvent& a, const HeardEvent& b) { return a.at < b.at; });
        // What came after a request still awaiting its answer waits for that exchange, so that
        // events are told in the order they began.
        const auto open = pairer_.openSince();
        const auto ready = open ? std::find_if(events_.begin(), events_.end(),
                                               [&](const HeardEvent& e) { return e.at >= *open; })
                                : events_.end();
        // The wall clock of a moment gone by, as far back from now as it is on the line's clock.
        const auto wallNow = std::chrono::system_clock::now();
        const auto steadyNow = Clock::now();
        for (auto event = events_.begin(); event != ready; ++event) {
            event->wall = wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        steadyNow - event->at);
            tally_.take(*event);
            if (heard_)
                heard_(*event);
        }
        events_.erase(events_.begin(), ready);
    }

private:
    const std::function<void(const HeardEvent&)>& heard_;
    UnitTally& tally_;
    modbus::ExchangePairer pairer_;
    std::vector<modbus::HeardExchange> exchanges_;
    std::vector<HeardEvent> events_;
};

ListenReport reportOf(const UnitTally& tally, const modbus::FrameSniffer& sniffer,
                      Clock::time_point began) {
    ListenReport report = tally.report();
    report.bytesHeard = sniffer.bytesHeard();
    report.bytesFramed = sniffer.bytesFramed();
    report.listened = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    return report;
}

} // namespace

ListenReport listen(const ListenChoices& choices,
                    const std::function<void(const HeardEvent&)>& heard,
                    const std::function<void(const ListenReport&)>& counts,
                    const std::function<bool()>& stop) {
    driver::SerialLink link = choices.line;
    serial::SerialLine line;
    openToListen(line, link);
    modbus::FrameSniffer sniffer(driver::frameGapOf(link));
    UnitTally tally;
    EventOrder order(heard, tally);
    const auto began = Clock::now();
    std::optional<Clock::time_point> until;
    if (choices.duration)
        until = began + *choices.duration;
    auto nextCounts = began + choices.statsEvery.value_or(std::chrono::milliseconds(0));
    const std::string lost = hearFrames(
        line.fd(), sniffer, until, stop, [&](auto& frames, Clock::time_point now, bool last) {
            order.take(frames, now, last);
            if (choices.statsEvery && counts && now >= nextCounts && !last) {
                counts(reportOf(tally, sniffer, began));
                nextCounts = now + *choices.statsEvery;
            }
        });
    ListenReport report = reportOf(tally, sniffer, began);
    if (!lost.empty())
        report.ended = "Listening on " + driver::describeLink(link) + " ended: " + lost +
                       "; check the adapter and its cable, then listen again";
    return report;
}

namespace {

// What one setting's dwell heard: good frames and their units, and the bytes lost.
SettingHeard hearSetting(const std::string& port, const device::LineSetting& setting,
                         std::chrono::milliseconds dwell, const std::function<bool()>& stop) {
    driver::SerialLink link{port,          port, setting.baud, setting.dataBits, setting.stopBits,
                            setting.parity};
    serial::SerialLine line;
    openToListen(line, link);
    modbus::FrameSniffer sniffer(driver::frameGapOf(link));
    SettingHeard heard;
    heard.setting = setting;
    std::set<int> units;
    const auto count = [&](auto& frames, Clock::time_point, bool) {
        for (const auto& frame : frames) {
            if (frame.kind == modbus::HeardFrame::Kind::Undecoded) {
                ++heard.badFrames;
                continue;
            }
            ++heard.goodFrames;
            if (frame.unit >= modbus::kLowestBusAddress && frame.unit <= modbus::kHighestBusAddress)
                units.insert(frame.unit);
        }
    };
    const std::string lost = hearFrames(line.fd(), sniffer, Clock::now() + dwell, stop, count);
    if (!lost.empty())
        throw text::Failure(com::utf16FromUtf8(
            "Listening on " + driver::describeLink(link) + " at " + device::settingText(setting) +
            " ended: " + lost + "; check the adapter and its cable"));
    heard.bytesHeard = sniffer.bytesHeard();
    heard.bytesFramed = sniffer.bytesFramed();
    heard.units.assign(units.begin(), units.end());
    return heard;
}

} // namespace

DetectReport detect(const DetectChoices& choices,
                    const std::function<void(const device::LineSetting&)>& progress,
                    const std::function<bool()>& stop) {
    std::vector<SettingHeard> tried;
    for (const device::LineSetting& setting : choices.settings) {
        if (stop && stop())
            break;
        if (progress)
            progress(setting);
        tried.push_back(hearSetting(choices.port, setting, choices.dwell, stop));
        if (settingFrames(tried.back()))
            break;
    }
    return detectReport(std::move(tried), choices.settings);
}

} // namespace commission
