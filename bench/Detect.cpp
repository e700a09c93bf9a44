/*
 * Times two ways of finding a live bus's setting by listening, `listen --detect` and `find
 * --listen`, against the dwells their order must spend before and at the bus's setting. Each run
 * starts a fresh simulator in which a foreign master polls two units, and hands its endpoint 1 to
 * the command. A run counts only if the command's exit status and output are as expected and that
 * endpoint saw no writes. placeOf gives the setting's place in the sweep order, from which each
 * command's needed time follows. addRow turns the counted runs into ratios, or into a failed row
 * when any run did not count.
 */
#include "Detect.h"

#include "ChildProcess.h"
#include "SimulatorProcess.h"
#include "commission/Sweep.h"
#include "device/LineSettings.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <sys/wait.h>

namespace bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bus: modules 3 and 7 polled every 100 ms by a foreign master at 9600 8O1, the 35th
// setting of find's order and so a long way from its first.
const device::LineSetting kBus{9600, 8, 1, 'O'};
const std::vector<std::string> kBusArguments{
    "--hub", "1", "--line", "9600/8/1/O", "--address", "3,7", "--poll", "read 2@3,7 every 100ms"};
// listen --detect's dwell: three of the master's rounds at each setting.
constexpr auto kDwell = 300ms;
// find's window; its dwell at each later setting is commission::detectDwellOf it.
constexpr auto kWindow = 300ms;

// The setting's place in find's order, 1 for the first.
long placeOf(const device::LineSetting& setting) {
    const auto order = commission::sweepOrder();
    // find gives the end for a setting that is not in the order, and so the order's length plus
    // one.
    return std::find(order.begin(), order.end(), setting) - order.begin() + 1;
}

// Seconds from the start of `arguments` to its exit with status `expected` and a standard
// output that holds every one of `shows`; none otherwise.
std::optional<double> timed(std::vector<std::string> arguments, int expected,
                            const std::vector<std::string>& shows) {
    testing_support::Child process(
        testing_support::Spawn{std::move(arguments), {}, true, false, {}});
    std::string out;
    // Lines are gathered until outputLine gives none, each waited for up to five minutes; the exit
    // status is taken only after that.
    while (auto line = process.outputLine(std::chrono::minutes(5)))
        out += *line + "\n";
    const int status = process.finish(0, std::chrono::minutes(1));
    const double seconds =
        std::chrono::duration<double>(Clock::now() - process.startedAt()).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected)
        return std::nullopt;
    for (const auto& s : shows)
        if (out.find(s) == std::string::npos)
            return std::nullopt;
    return seconds;
}

// Each run on a fresh bus, its endpoint 1; the seconds of each run that did its work and wrote
// nothing there.
std::vector<double> runs(int count,
                         const std::function<std::vector<std::string>(const std::string&)>& command,
                         int expected, const std::vector<std::string>& shows) {
    std::vector<double> seconds;
    for (int r = 0; r < count; ++r) {
        testing_support::SimulatorProcess bus(kBusArguments);
        // A run whose simulator did not start is dropped, so fewer seconds come back and addRow
        // reports the shortfall.
        if (!bus.ready())
            continue;
        const auto took = timed(command(bus.announced("endpoint 1")), expected, shows);
        // The simulator is stopped with SIGTERM and reports its writes per endpoint; a run is kept
        // only when endpoint 1 is listed with zero writes.
        const auto writes = bus.stopAndCountWrites(SIGTERM);
        if (took && writes.count("endpoint 1") && writes.at("endpoint 1") == 0)
            seconds.push_back(*took);
    }
    return seconds;
}

void addRow(Report& report, const std::string& name, const std::vector<double>& seconds,
            double needed, const std::string& what, int count, const std::string& ifMissed) {
    // Any missing run fails the whole row: with 3 runs asked and 2 kept, the detail reads "1 of 3
    // runs …".
    if (static_cast<int>(seconds.size()) < count) {
        report.add({name, std::nullopt, 1.05,
                    std::to_string(count - seconds.size()) + " of " + std::to_string(count) +
                        " runs did not name the setting and units, or sent on the line",
                    ifMissed});
        return;
    }
    std::vector<double> ratios;
    for (const double s : seconds)
        ratios.push_back(s / needed);
    const Spread spread = spreadOf(ratios);
    report.add({name, spread, 1.05,
                "median " + fixed(spread.median * needed, 2) + " s against " + fixed(needed, 2) +
                    " s: " + what,
                ifMissed});
}

} // namespace

void measureDetect(const std::string& vordctl, int repetitions, Report& report) {
    report.section(
        "Finding a live bus's setting",
        "A bus whose modules 3 and 7 another master polls every 100 ms at 9600 8O1 (the "
        "simulator with `--hub 1 --poll` and `--line 9600/8/1/O`), listened to on its endpoint "
        "1, a fresh simulator for each run. Each run is timed from the start of the process to "
        "its exit, against the dwells its order needs to reach the bus's setting: every setting "
        "before it and that one heard whole. A run counts only when it named the setting and "
        "both units and its endpoint wrote nothing.");
    // Between one and three runs: 0 repetitions give 1, 10 give 3.
    const int count = std::clamp(repetitions, 1, 3);
    const long place = placeOf(kBus);
    const std::string setting = device::settingText(kBus);

    // Every setting up to and including the bus's is heard for one whole dwell: place 35 gives 35
    // × 0.3 = 10.5 s.
    const double detectNeeded =
        static_cast<double>(place) * std::chrono::duration<double>(kDwell).count();
    addRow(report, "`listen --detect --dwell 300`, polled at 9600 8O1",
           runs(count,
                [&](const std::string& endpoint) {
                    return std::vector<std::string>{vordctl,   "listen",
                                                    endpoint,  "--detect",
                                                    "--dwell", std::to_string(kDwell.count())};
                },
                0, {setting, "units 3, 7 polled"}),
           detectNeeded,
           std::to_string(place) + " settings of " + std::to_string(kDwell.count()) + " ms each",
           count, "the time above the dwells is each setting's opening of the line");

    // The dwell of each later setting comes from the window through commission::detectDwellOf; the
    // first setting is heard only for the window itself.
    const auto dwell = commission::detectDwellOf(kWindow);
    // With place p and dwell d, this is 0.3 + (p − 1) × d seconds.
    const double findNeeded =
        std::chrono::duration<double>(kWindow).count() +
        static_cast<double>(place - 1) * std::chrono::duration<double>(dwell).count();
    // find's runs count on status 1 and an output that reports the other master at the bus's
    // setting.
    addRow(report, "`find --listen 300`, polled at 9600 8O1",
           runs(count,
                [&](const std::string& endpoint) {
                    return std::vector<std::string>{vordctl,    "find",
                                                    "-c",       endpoint,
                                                    "--listen", std::to_string(kWindow.count()),
                                                    "--json"};
                },
                1, {"another master is polling units 3, 7 on", "at " + setting}),
           findNeeded,
           "the window of " + std::to_string(kWindow.count()) + " ms at the first setting and " +
               std::to_string(place - 1) + " later ones of " + std::to_string(dwell.count()) +
               " ms each",
           count, "the time above the dwells is each setting's opening of the line");
    // The note's numbers are fixed text, not computed from commission::detectDwellOf.
    report.note("At find's default window of 1000 ms its dwell is 2500 ms, and the same bus is "
                "named after some 1 + 34 × 2.5 = 86 s.");
}

} // namespace bench
