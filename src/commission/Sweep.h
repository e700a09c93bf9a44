#pragma once
// Finding modules on one bus whose address and line setting nobody knows: line settings ×
// addresses, one exchange at a time through the driver's link, which also names the units it
// heard answer late. Several buses are swept at once, each by a sweep of its own on its own
// thread; what they find meets in one Findings. The rules are in docs/find.md. What is found
// is told as facts; what to do next is the front end's to word.

#include "com/Outcome.h"
#include "commission/Guard.h"
#include "device/LineSettings.h"
#include "driver/Connection.h"
#include "driver/Transport.h"
#include "plan/Cabinet.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace commission {

using SweepClock = std::chrono::steady_clock;

// The family's settings in the order a sweep tries them: the window's default, then 9600, 19200,
// 38400, 57600 and 115200 each at 8N1, 8E1 and 8N2, then the rest in the order of the rate
// table, parity N, E, O and stop bits 1, 2.
std::vector<device::LineSetting> sweepOrder();

// A list of settings, "19200/8/1/E,9600/8/2" (parity N unless written) or a rate alone for every
// framing at that rate, narrowing the sweep order; or the reason it cannot be.
com::Outcome<std::vector<device::LineSetting>> parseSettings(std::string_view list);

// The addresses a module most often has where nobody wrote it down: 1, a module's from the
// shelf; 2, the next one put on its bus; 247, the highest, for one kept apart from the rest.
inline constexpr int kLikelyAddresses[] = {1, 2, 247};

// `named` in its order, then kLikelyAddresses, each once.
std::vector<int> likelyAddresses(const std::vector<int>& named);

// A list of addresses, "1,2,10-20": each an address or FROM-TO, 1 to 247; or the reason it
// cannot be.
com::Outcome<std::vector<int>> parseAddresses(std::string_view list);

// One setting's turn in a sweep: the addresses asked at it, in order.
struct SweepStep {
    device::LineSetting setting;
    std::vector<int> addresses;
    bool likely = false; // of the first pass, which asks the likely addresses alone

    bool operator==(const SweepStep&) const = default;
};

// A sweep's plan: the likely addresses within `from` to `to` at every setting in order, then at
// every setting again the rest of `from` to `to`, none asked twice at one setting. Without a
// likely address in range, the second pass alone.
std::vector<SweepStep> sweepSteps(const std::vector<device::LineSetting>& settings,
                                  const std::vector<int>& likely, int from, int to);

// A bus as the technician names it: a serial port, or a TCP gateway. A serial connection
// text's own setting goes first in its order.
struct SweepTarget {
    driver::Link link;
    std::optional<device::LineSetting> given; // serial: the setting its text gave
    std::string name;                         // the text it was named by, as given
    std::vector<int> likely; // asked at every setting before the rest; none: no first pass
};

// The target a text names: a connection text, or a serial port alone (/dev/ttyUSB0, COM3,
// serialPort:/dev/ttyUSB0); or the reason it names none.
com::Outcome<SweepTarget> parseTarget(const std::string& text);

struct SweepRules {
    int from = 1, to = 247;                    // addresses, or a gateway's unit ids
    std::vector<device::LineSetting> settings; // in sweep order; empty: all of them
    bool thorough = false;                     // go on after a setting has found a module
    int answerDelayMilliseconds = 255;         // beyond the line's own time, at each address
    bool quick = false;                        // a short wait; late answers are heard anyway
    std::optional<SweepClock::time_point> deadline;
    std::optional<int> expect; // stop once this many are found on all buses
    // After a setting's last address, listen for answers still on their way (a quick pass, or
    // a sweep whose one setting is all it has).
    bool listenAfterSetting = false;
    // Each bus's line listened to once, at the first setting tried, before anything is sent;
    // another master heard there is the bus's failure. Bytes there that recur but do not frame
    // send find listening at each later setting for detectDwellOf(window), and a master found
    // so is the bus's failure too.
    ListenFirst listenFirst;
};

// How long find listens at each setting for another master heard at another setting: two and
// a half of the windows that the technician chose to cover the master's poll period, so that
// a whole poll falls in the dwell whatever its phase (detect needs two frames of it); 2500 ms
// at the default window, which is detect's own default dwell.
constexpr std::chrono::milliseconds detectDwellOf(std::chrono::milliseconds window) {
    return window * 5 / 2;
}

// The addresses of `cabinet`'s modules on the bus that `target` names (the same serial device,
// or the same gateway host and port), ascending; when no bus of it is that one, those of every
// bus, since a cabinet's modules may have been moved to another adapter.
std::vector<int> cabinetAddresses(const plan::Cabinet& cabinet, const SweepTarget& target);

// The rules of a sweep of `target` at its own setting alone (the default setting for a port
// named alone), each address asked with `waitMilliseconds` and the answers still on their way
// listened for at the end; `target` is set to put that setting first.
SweepRules rulesAtOwnSetting(SweepTarget& target, int waitMilliseconds);

// The wait at each address of a quick pass, beyond the line's own time: what a module that holds
// back nothing and a USB adapter's latency timer need.
inline constexpr int kQuickWaitMilliseconds = 20;
// The wait that any module's answer fits: the longest answer delay it can be set to and an
// adapter's latency timer.
inline constexpr int kLongestAnswerWaitMilliseconds = 255 + 16;

// Where a bus's sweep stands among its steps, as its time left is reckoned.
struct StepPosition {
    SweepStep step;       // the current one
    std::size_t next = 0; // the index of its next address to ask
    std::span<const SweepStep> later;
    bool foundHere = false; // something answered at the current setting
    bool thorough = false;
    std::vector<int> found; // addresses found so far, at any setting
};

// The addresses still to be asked by the sweep's own rules: the rest of this step, and every
// later step's unless something answered at this setting (the bus shares one setting: only
// this setting's second pass is left) or the sweep is thorough, which asks only the addresses
// not yet found.
long probesLeft(const StepPosition& at);

// Where a sweep without likely addresses stands: every setting asks `from` to `to`.
struct SweepPosition {
    int from = 1, to = 247;
    int address = 1;              // the next to be asked at the current setting
    std::size_t settingsLeft = 0; // after the current one
    bool foundHere = false;       // something answered at the current setting
    bool thorough = false;
    std::vector<int> found; // addresses found so far, at any setting
};

// As probesLeft of its steps.
long probesLeft(const SweepPosition& at);

struct FoundModule {
    std::size_t bus;
    std::string connection; // reaches it, ready for the window
    int address;
    std::optional<int> type, revision; // bytes 128 and 129; none when it refused the read
    double answerMilliseconds;
    bool late = false; // heard only after its wait; confirmed at a longer one
};

struct FoundCollision {
    std::size_t bus;
    std::string connection;
    int address;
    std::string why; // "two modules may share address 5: ...", what was heard
};

struct FoundHint {
    std::size_t bus;
    std::string connection;
    std::string why;
    int address = 0;    // where it was heard
    std::string detail; // the driver's words for what arrived
};

struct BusSummary {
    std::string connection; // as given
    int settingsTried = 0;
    bool complete = false;
    bool opened = false; // at one setting at least: something was asked
    std::string failure; // why the bus ended early, empty when it did not fail
    bool polled = false; // another master was heard on its line, so nothing was sent there
};

struct BusProgress {
    std::string setting; // its text, or empty on TCP
    int address = 0;
    int found = 0;
    SweepClock::duration left{}; // budget or estimate
    bool done = false;
};

// What every bus's sweep has found so far; shared by their threads.
class Findings {
public:
    explicit Findings(std::size_t buses, std::optional<int> expect);

    void add(FoundModule module);
    void add(FoundCollision collision);
    void add(FoundHint hint);
    void finish(std::size_t bus, BusSummary summary);
    void progress(std::size_t bus, const BusProgress& progress);

    // Asked between exchanges: the expected count reached, or the caller stopped the sweep.
    bool enough() const { return stopped_ || (expect_ && found_ >= *expect_); }
    void stop() { stopped_ = true; }

    struct Snapshot {
        std::vector<FoundModule> modules;
        std::vector<FoundCollision> collisions;
        std::vector<FoundHint> hints;
        std::vector<BusSummary> buses;
        std::vector<BusProgress> progress;
    };
    Snapshot snapshot() const;
    // Modules found since the last call, in the order found.
    std::vector<FoundModule> takeNew();
    // Until something is found or a bus ends, at most `wait`.
    void awaitChange(SweepClock::duration wait);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    long changes_ = 0;
    long changesSeen_ = 0;
    Snapshot all_;
    std::size_t handedOut_ = 0;
    std::atomic<int> found_{0};
    std::optional<int> expect_;
    std::atomic<bool> stopped_{false};
};

// The transport a sweep asks through for `link` at a setting. Without one, the driver's own for
// the link; a test hands in one played in-process.
using TransportMaker = std::function<std::unique_ptr<driver::Transport>(const driver::Link& link)>;

// Sweeps one bus, the `bus`-th of `findings`, on this thread to its end, the deadline, enough
// findings or `stop()`.
void sweepBus(std::size_t bus, const SweepTarget& target, const SweepRules& rules,
              Findings& findings, const std::function<bool()>& stop,
              const TransportMaker& transport = {});

// What the runner tells on its caller's thread as the sweep goes on: the modules found since it
// last told, in the order found, and all there is so far.
using SweepWatch =
    std::function<void(const std::vector<FoundModule>& fresh, const Findings::Snapshot& all)>;

// Sweeps every target at once, each on a thread of its own, until each has ended; `watch` is
// called on this thread every `interval` (sooner when a module is found or a bus ends) and
// once after the last has ended. What was found, bus by bus in the order of `targets`.
Findings::Snapshot sweepLinks(const std::vector<SweepTarget>& targets, const SweepRules& rules,
                              const std::function<bool()>& stop, const SweepWatch& watch,
                              SweepClock::duration interval, const TransportMaker& transport = {});

// The addresses that answer on a cabinet's bus at its connection's setting, each asked with
// `waitMilliseconds`, in ascending order; none when the connection names no link. Swept on this
// thread into `findings` (one bus), whose progress another thread may read meanwhile.
std::vector<int> answeringAddresses(const plan::CabinetBus& bus, int waitMilliseconds,
                                    Findings& findings, const std::function<bool()>& stop);

} // namespace commission
