#pragma once
// The bus's health in numbers: each module's inputs read again and again for a while, what the
// driver counted of every exchange told per unit, and a plain diagnosis for each pattern in
// those counts (docs/health.md).

#include "commission/Guard.h"
#include "commission/Module.h"
#include "commission/Reconnect.h"
#include "plan/Cabinet.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace commission {

// One bus as health asks it: its name, its connection text and its units in turn.
struct HealthUnit {
    std::string tag; // empty for a unit not named by a cabinet file
    int address = 0;
};
struct HealthBus {
    std::string name;       // as the technician named it: the cabinet's bus, or the text
    std::string connection; // UTF-8 connection text
    std::vector<HealthUnit> units;
};

// Every bus of the cabinet with its modules, in the order of the file; a bus without modules is
// left out, having nothing to count.
std::vector<HealthBus> healthBusesOf(const plan::Cabinet& cabinet);

// The answer times of a unit's answered reads, in milliseconds (the driver's measure of the
// module's own time, the frames' line time taken off).
struct AnswerTimes {
    double medianMs = 0, percentile99Ms = 0, largestMs = 0;
    bool operator==(const AnswerTimes&) const = default;
};
// Nearest rank; none for no times.
std::optional<AnswerTimes> answerTimesOf(std::vector<double> milliseconds);

struct UnitHealth {
    std::string tag;
    int address = 0;
    LinkCounts counts;
    // The module's answer delay (ansdelay) as block 1 gave it at the start; none when it did
    // not read.
    std::optional<int> answerDelayMs;
    std::optional<AnswerTimes> times; // none without an answered read
    bool operator==(const UnitHealth&) const = default;
};

// What the diagnoses take to know of the line beside the counts.
struct LineFacts {
    bool serial = true;
    std::string device; // the serial device opened, for the latency timer's words
    // The USB adapter's latency timer as sysfs tells it; none where it tells none.
    std::optional<std::chrono::milliseconds> latencyTimer;
};

// The facts of a connection text's line, sysfs asked for the adapter's latency timer.
LineFacts lineFactsOf(const std::string& connection);

struct BusHealth {
    std::string name, connection;
    // Why the bus was not asked, or stopped being: another master polls it, the link does not
    // open or broke, the driver keeps no counts. Empty when it was asked throughout.
    std::string failure;
    double seconds = 0; // from the first request to the last answer
    std::vector<UnitHealth> units;
    std::vector<std::string> diagnoses;
};

struct HealthReport {
    std::vector<BusHealth> buses; // in the order given
};

// Sentences for the patterns the units' counts show, each from its own pattern alone, in a
// fixed order: the line's faults first, then each unit's. None for a healthy bus.
std::vector<std::string> diagnose(const std::vector<UnitHealth>& units, const LineFacts& line);

// What the diagnoses hold for a slow unit and a like slowness at every unit: an answer later
// than the module's answer delay by at least kSlowAnswer, and every unit's lateness within
// kLikeSlowness of the least.
inline constexpr double kSlowAnswerMs = 4.0;
inline constexpr double kLikeSlownessMs = 3.0;

struct HealthChoices {
    // How long each bus's modules are read, in seconds. Default 60: long enough for a loose
    // terminal to show.
    double seconds = 60.0;
    // The answer timeout in milliseconds; none: the driver's own.
    std::optional<int> timeoutMilliseconds;
    // Follows the message of a module that did not answer; the front end's words.
    std::u16string silenceAdvice;
    // Each bus's line listened to before its first request.
    ListenFirst listenFirst;
    // How long a bus's port that went away in the middle is waited for; the reading goes on
    // where it was, the counts so far kept.
    ReconnectChoices reconnect;
};

// Where a bus stands, told from its own thread after every exchange.
struct HealthStep {
    std::size_t bus = 0;
    bool done = false;
    long exchanges = 0;     // on the whole bus so far
    double secondsLeft = 0; // until done
};

struct HealthProgress {
    std::function<void(const HealthStep&)> step; // from each bus's thread; may be empty
    std::function<void()> tick;                  // on the calling thread every `every`
    std::chrono::milliseconds every{100};
};

// Every bus at once, a thread and a driver each, the guard of the shared wire first: block 1
// of each unit once for its answer delay, then the units' inputs in rounds, each read as soon
// as the driver lets it send, until `seconds` have passed or `stop` holds. A unit that did not
// answer, or that its gateway answered for with exception 10 or 11, goes last in the next
// round (Turns).
HealthReport checkHealth(const HealthChoices& choices, const std::vector<HealthBus>& buses,
                         const HealthProgress& progress, const std::function<bool()>& stop);

} // namespace commission
