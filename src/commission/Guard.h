#pragma once
// Before a job sends on a serial line it listens: a line that another master polls (a PLC) gets
// no word from us, and what is no master's (a killed job's late answer, noise) is waited out so
// that our first request does not meet it. A TCP link has nothing to listen to.

#include "com/Outcome.h"
#include "driver/Connection.h"
#include "driver/Errors.h"
#include "text/Failure.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace commission {

// The window a job listens for before it sends, unless told: long enough to hear a master
// that polls every second.
inline constexpr std::chrono::milliseconds kDefaultListenWindow{1000};
// The longest window a user may ask for.
inline constexpr std::chrono::milliseconds kLongestListenWindow{60000};

// The window $VORD_LISTEN (`environment`, null when unset) gives a user's every program: the
// default when unset or empty, the mistake worded when it holds no whole number of
// milliseconds from 0 to kLongestListenWindow.
com::Outcome<std::chrono::milliseconds> listenWindowFromEnvironment(const char* environment);

// A quiet longer than any pause within one frame at the family's slowest rate: bytes that made
// no frame and come after such a quiet are another burst, however a faster reader cuts them.
inline constexpr std::chrono::milliseconds kBurstQuiet{50};
// Bursts that made no frame and tell another master at another setting: a killed job's late
// answer is one, a spike of noise one; a master's polls recur, and its request and a slow
// answer are two. Heard too readily, a job is refused or find listens on; too late, a job
// sends into a plant's traffic.
inline constexpr long kRecurringBursts = 2;

// What a line carried while a guard listened to it.
struct LineHeard {
    // Another master's requests, framed at the line's own setting.
    std::optional<driver::OtherMasterHeard> master;
    // Bursts of bytes that made no frame, each after a quiet of kBurstQuiet.
    long unframedBursts = 0;

    // Recurring bytes that do not frame: another master at another setting.
    bool otherSetting() const { return !master && unframedBursts >= kRecurringBursts; }
};

// Listens on `link` for `window`, then on until the line has been quiet for its frame gap (at
// most a second more). The line opens read-only at the link's own setting, a COMn port resolved
// as the driver resolves it; one that does not open throws text::Failure with the words the
// driver's opening would have had. `stop` ends the listening early, with what was heard so far.
// A window of 0 and a TCP link hear nothing.
LineHeard listenToLine(const driver::Link& link, std::chrono::milliseconds window,
                       const std::function<bool()>& stop = {});

// As listenToLine. Another master heard, by its requests or by recurring bursts that made no
// frame at this setting: what was heard.
std::optional<driver::OtherMasterHeard>
listenForOtherMaster(const driver::Link& link, std::chrono::milliseconds window,
                     const std::function<bool()>& stop = {});

// What the guard throws when another master polls the line, so that a job can tell it from a
// line that does not open and end with it, not with each module's failure.
class OtherMasterPolls : public text::Failure {
public:
    using text::Failure::Failure;
};

// As above, throwing OtherMasterPolls with otherMasterText and `advice` when another master was
// heard. A window of 0 and a TCP link return at once.
void guardLine(const driver::Link& link, std::chrono::milliseconds window, std::string_view advice,
               const std::function<bool()>& stop = {});

// What a cabinet job takes for listening before it sends on a bus.
struct ListenFirst {
    // How long; 0 (the default): not at all. The front end gives its window.
    std::chrono::milliseconds window{0};
    // Follows the message of a line another master polls: the front end's words.
    std::string otherMasterAdvice;
};

// One line's guard for a whole job: the first check listens, every later one gives the same
// outcome again, so that a job's phases cost one window.
class LineGuard {
public:
    LineGuard(ListenFirst choices, std::function<bool()> stop)
        : choices_(std::move(choices)), stop_(std::move(stop)) {}

    // Throws text::Failure when the line of `connection` (a connection text) may not be sent
    // on, OtherMasterPolls when that is because another master polls it, and "not asked:
    // interrupted" once `stop` cut its listening short. A text that is no link passes: the
    // driver refuses it in its own words.
    void check(const std::string& connection);

private:
    ListenFirst choices_;
    std::function<bool()> stop_;
    bool checked_ = false;
    std::optional<std::u16string> refusal_;
    bool otherMaster_ = false;
};

// A guard for each line of a job, by connection text, each checked from its bus's thread.
class LineGuards {
public:
    LineGuards(ListenFirst choices, std::function<bool()> stop)
        : choices_(std::move(choices)), stop_(std::move(stop)) {}

    void check(const std::string& connection);

private:
    ListenFirst choices_;
    std::function<bool()> stop_;
    std::mutex lock_;
    std::map<std::string, LineGuard> guards_;
};

} // namespace commission
