#include "Find.h"

#include "SimulatorProcess.h"
#include "WireTime.h"
#include "commission/Sweep.h"
#include "device/LineSettings.h"
#include "modbus/Frame.h"

#include <algorithm>
#include <chrono>
#include <sys/wait.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAnswerDelay = 20; // ms: --answer-delay of the sweeps
constexpr int kRequestBytes = 8; // a one-register read
constexpr int kAnswerBytes = 7;
// What the rule gives an adapter's latency where sysfs tells none, as on a pseudo-terminal.
constexpr double kLatencySeconds = 0.001;

double characterSeconds(const device::LineSetting& s) {
    return (1.0 + s.dataBits + (s.parity == 'N' ? 0 : 1) + s.stopBits) / s.baud;
}

double gapSeconds(const device::LineSetting& s) {
    return s.baud > 19200 ? 0.00175 : 3.5 * characterSeconds(s);
}

// A silent address costs its first-byte bound: the request's characters, the gap that ends
// it, the first byte's own character, the latency and the allowance `answerDelay`.
double silentSeconds(const device::LineSetting& s, int answerDelay) {
    return (kRequestBytes + 1) * characterSeconds(s) + gapSeconds(s) + kLatencySeconds +
           answerDelay / 1000.0;
}

// An answered one its frames, the 3.5 characters that end the request, and t3.5 of quiet
// after it.
double answeredSeconds(const device::LineSetting& s) {
    return (kRequestBytes + 3.5 + kAnswerBytes) * characterSeconds(s) + gapSeconds(s);
}

// The wire time of find's own plan (commission::sweepSteps with the likely addresses) up to
// the end of the step at which a module at `modules` answers at a setting that `reaches`, or
// of the whole plan; each opening of the line adds the t3.5 of quiet the first request waits.
template <typename Reaches>
double planSeconds(const std::vector<int>& modules, Reaches reaches, int answerDelay,
                   int* steps = nullptr) {
    double seconds = 0;
    int taken = 0;
    bool found = false;
    std::optional<device::LineSetting> bus;
    for (const auto& step : commission::sweepSteps(commission::sweepOrder(),
                                                   commission::likelyAddresses({}), 1, 247)) {
        if (bus && !(step.setting == *bus))
            continue; // the bus shares one setting: only its second pass is left
        ++taken;
        seconds += gapSeconds(step.setting);
        for (const int a : step.addresses) {
            const bool answers = reaches(step.setting) &&
                                 std::find(modules.begin(), modules.end(), a) != modules.end();
            seconds +=
                answers ? answeredSeconds(step.setting) : silentSeconds(step.setting, answerDelay);
            found = found || answers;
        }
        if (found && bus)
            break;
        if (found)
            bus = step.setting;
    }
    if (steps)
        *steps = taken;
    return seconds;
}

// The wire time of sweeping every address at every setting, in order, before the one that
// `reaches` a module at address 1: the order without a likely pass.
template <typename Reaches> double planSecondsWithout(Reaches reaches) {
    double seconds = 0;
    for (const auto& s : commission::sweepOrder()) {
        if (reaches(s))
            return seconds + answeredSeconds(s);
        seconds += 247 * silentSeconds(s, 255);
    }
    return seconds;
}

// Seconds from the start of the process to its exit, and what it printed; nothing when it
// failed.
struct Took {
    double seconds;
    std::string out;
};
// `expected` is the exit status of a run that did its work.
std::optional<Took> run(const std::string& vordctl, std::vector<std::string> arguments,
                        int expected = 0) {
    arguments.insert(arguments.begin(), vordctl);
    testing_support::Child process(testing_support::Spawn{arguments, {}, true, false, {}});
    std::string out;
    while (auto line = process.outputLine(std::chrono::minutes(30)))
        out += *line + "\n";
    const int status = process.finish(0, std::chrono::minutes(1));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected)
        return std::nullopt;
    return Took{std::chrono::duration<double>(Clock::now() - process.startedAt()).count(), out};
}

std::optional<double> startup(const std::string& vordctl) {
    const auto took = run(vordctl, {"--version"});
    return took ? std::optional(took->seconds) : std::nullopt;
}

} // namespace

namespace {

// One run of find against its floor: `took` the run, `up` the start-up beside it.
void addRun(Report& report, const std::string& name, const std::optional<Took>& took,
            const std::optional<double>& up, double wire, double goal, const std::string& what,
            const std::string& ifMissed) {
    if (!took || !up) {
        report.add({name, std::nullopt, goal, "the simulator or vordctl failed", ""});
        return;
    }
    const double ratio = took->seconds / (wire + *up);
    report.add({name, Spread{ratio, ratio, ratio, 1}, goal,
                fixed(took->seconds, 2) + " s against " + fixed(wire + *up, 2) + " s: " + what +
                    " on the wire " + fixed(wire, 2) + " s and the start-up " +
                    fixed(*up * 1000, 1) + " ms",
                ifMissed});
}

} // namespace

void measureFind(const std::string& vordctl, Report& report) {
    report.section(
        "vordctl find",
        "Each run once, timed from the start of the process to its exit, against the wire time "
        "of the probes find's own plan needs (the likely addresses 1, 2 and 247 at every "
        "setting, then the rest at every setting, the bus's setting alone once a module "
        "answers) and the program's start-up (`vordctl --version` beside it). A probe is a "
        "one-register read of bytes 128 and 129. A silent one costs its first-byte bound: the "
        "request's 8 characters, the gap that ends it, the first answer byte's own character, "
        "the 1 ms the rule gives an adapter's latency where sysfs tells none, and the answer "
        "delay; an answered one its frames, the 3.5 characters that end the request, and t3.5 "
        "of quiet after it; each opening of the line at a setting the t3.5 its first request "
        "waits. A pseudo-terminal keeps a client's rate and stop bits but no parity, so the "
        "simulator takes the parity from its `--line` and its modules answer at the first "
        "setting of find's order with their rate and stop bits; a real module stays silent at "
        "a wrong parity and is found one to two settings later.");

    // A module from the shelf at address 1 and the slowest common setting, at the default
    // answer delay: found by the first pass.
    {
        const device::LineSetting shelf{1200, 8, 2, 'E'};
        testing_support::SimulatorProcess simulator(
            {"--pty", "--paced", "--line", device::settingText(shelf), "--address", "1"});
        const auto up = startup(vordctl);
        const auto took = simulator.ready() && up
                              ? run(vordctl, {"find", "-c", simulator.pty(), "--expect", "1"})
                              : std::nullopt;
        const auto reaches = [&](const device::LineSetting& s) {
            return s.baud == shelf.baud && s.stopBits == shelf.stopBits;
        };
        // --expect 1 ends it at the answer: the plan up to address 1 at that setting.
        double wire = 0;
        int probes = 0;
        for (const auto& step : commission::sweepSteps(commission::sweepOrder(),
                                                       commission::likelyAddresses({}), 1, 247)) {
            wire += gapSeconds(step.setting);
            if (reaches(step.setting)) {
                wire += answeredSeconds(step.setting); // address 1 is asked first
                ++probes;
                break;
            }
            const auto asked = static_cast<int>(step.addresses.size());
            wire += asked * silentSeconds(step.setting, 255);
            probes += asked;
        }
        const std::string name = "`find --expect 1`, one module at address 1 at 1200 8E2";
        addRun(report, name, took, up, wire, 1.05,
               std::to_string(probes) + " probes at the default answer delay (255 ms)",
               "the time above the wire is the program's own between probes");
        if (took)
            report.add({"the same, against 20 s",
                        Spread{took->seconds / 20, took->seconds / 20, took->seconds / 20, 1}, 1.0,
                        fixed(took->seconds, 2) +
                            " s; every address at every setting "
                            "first would need " +
                            fixed(planSecondsWithout(reaches), 0) + " s on the wire",
                        "a slower machine, or the likely pass asking more addresses"});
    }

    // Three modules at addresses that are not likely, at 19200 8E1: the first pass finds
    // nothing, the second ends at their setting.
    {
        const device::LineSetting bus{19200, 8, 1, 'E'};
        const std::vector<int> modules{17, 90, 201};
        std::string addresses;
        for (const int a : modules)
            addresses += (addresses.empty() ? "" : ",") + std::to_string(a);
        testing_support::SimulatorProcess simulator(
            {"--pty", "--paced", "--line", device::settingText(bus), "--address", addresses});
        const auto up = startup(vordctl);
        const auto took = simulator.ready() && up
                              ? run(vordctl, {"find", "-c", simulator.pty(), "--answer-delay",
                                              std::to_string(kAnswerDelay)})
                              : std::nullopt;
        int steps = 0;
        const double wire = planSeconds(
            modules,
            [&](const device::LineSetting& s) {
                return s.baud == bus.baud && s.stopBits == bus.stopBits;
            },
            kAnswerDelay, &steps);
        addRun(report, "`find` from cold, three modules at 19200 8E1", took, up, wire, 1.05,
               std::to_string(steps) + " steps of the plan",
               "the program's own time between probes");
    }

    // Two buses with nothing on them, every setting of both swept side by side.
    {
        // Their module is at a rate of no setting the family has: nothing ever answers.
        const std::vector<std::string> nobody{"--pty",      "--paced",   "--line",
                                              "230400/8/2", "--address", "1"};
        testing_support::SimulatorProcess first(nobody), second(nobody);
        const auto up = startup(vordctl);
        // Nothing answers, so find ends with status 1.
        const auto took = first.ready() && second.ready() && up
                              ? run(vordctl,
                                    {"find", "-c", first.pty(), "-c", second.pty(),
                                     "--answer-delay", std::to_string(kAnswerDelay)},
                                    1)
                              : std::nullopt;
        // Both buses the same: the slower's own floor is either's.
        const double wire = planSeconds(
            {}, [](const auto&) { return false; }, kAnswerDelay);
        addRun(report, "full sweep of two empty buses at once", took, up, wire, 1.02,
               "one bus's 48 settings × 247 addresses, in two passes,",
               "the buses run side by side, each on a thread of its own; the time above the "
               "wire is the program's own between probes and at each opening");
    }
}

} // namespace bench
