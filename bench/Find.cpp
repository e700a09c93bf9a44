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

constexpr int kAnswerDelay = 20; // ms: --answer-delay of both runs
constexpr int kRequestBytes = 8; // a one-register read
constexpr int kAnswerBytes = 7;
constexpr int kAddresses = modbus::kHighestBusAddress - modbus::kLowestBusAddress + 1;

double characterSeconds(const device::LineSetting& s) {
    return (1.0 + s.dataBits + (s.parity == 'N' ? 0 : 1) + s.stopBits) / s.baud;
}

double gapSeconds(const device::LineSetting& s) {
    return s.baud > 19200 ? 0.00175 : 3.5 * characterSeconds(s);
}

// A silent address costs the whole of its wait: the request's and the answer's characters, the
// gap that would end the answer, and the allowance.
double silentSeconds(const device::LineSetting& s) {
    return (kRequestBytes + kAnswerBytes) * characterSeconds(s) + gapSeconds(s) +
           kAnswerDelay / 1000.0;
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

void measureFind(const std::string& vordctl, Report& report) {
    const device::LineSetting bus{19200, 8, 1, 'E'};
    const std::vector<int> modules{17, 90, 201};
    report.section(
        "vordctl find",
        "Each run once, timed from the start of the process to its exit, against the wire time "
        "of the probes it needs and the program's start-up (`vordctl --version` beside it). A "
        "probe is a one-register read of bytes 128 and 129; a silent one costs its whole wait: "
        "the request's 8 and an answer's 7 characters, the gap that would end the answer and "
        "the allowance (`--answer-delay " +
            std::to_string(kAnswerDelay) +
            "`: the modules hold back nothing); an answered one its frames, the 3.5 characters "
            "that end the request, and t3.5 of quiet after it. A pseudo-terminal keeps a "
            "client's rate and stop bits but no parity, so the simulator takes the parity from "
            "its `--line` and its modules answer at the first setting of find's order with "
            "their rate and stop bits (19200/8/1/N here); a real module stays silent at a wrong "
            "parity and is found one setting later.");

    // Three modules at unknown addresses, at 19200 8E1.
    {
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
        const std::string name = "`find` from cold, three modules at 19200 8E1";
        if (!took) {
            report.add({name, std::nullopt, 1.05, "the simulator or vordctl failed", ""});
        } else {
            // The order up to the setting that reaches them, whose every address is asked.
            double minimum = 0;
            int settings = 0;
            for (const auto& s : commission::sweepOrder()) {
                ++settings;
                const bool reaches = s.baud == bus.baud && s.stopBits == bus.stopBits;
                if (!reaches) {
                    minimum += kAddresses * silentSeconds(s);
                    continue;
                }
                const double answered =
                    (kRequestBytes + 3.5 + kAnswerBytes) * characterSeconds(bus) + gapSeconds(s);
                minimum += static_cast<double>(kAddresses - modules.size()) * silentSeconds(s) +
                           static_cast<double>(modules.size()) * answered;
                break;
            }
            const int named =
                static_cast<int>(std::count(took->out.begin(), took->out.end(), '\n'));
            const double ratio = took->seconds / (minimum + *up);
            report.add({name, Spread{ratio, ratio, ratio, 1}, 1.05,
                        fixed(took->seconds, 2) + " s against " + fixed(minimum + *up, 2) +
                            " s: " + std::to_string(settings) + " settings × " +
                            std::to_string(kAddresses) + " addresses on the wire " +
                            fixed(minimum, 2) + " s and the start-up " + fixed(*up * 1000, 1) +
                            " ms; " + std::to_string(named) + " modules named",
                        "the time above the wire is the program's own between probes"});
        }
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
        const std::string name = "full sweep of two empty buses at once";
        // Both buses the same: the slower's own minimum is either's.
        double minimum = 0;
        for (const auto& s : commission::sweepOrder())
            minimum += kAddresses * silentSeconds(s);
        if (!took) {
            report.add({name, std::nullopt, 1.05, "the simulators or vordctl failed", ""});
        } else {
            const double ratio = took->seconds / (minimum + *up);
            report.add(
                {name, Spread{ratio, ratio, ratio, 1}, 1.05,
                 fixed(took->seconds, 1) + " s against one bus's " + fixed(minimum + *up, 1) +
                     " s: " + std::to_string(commission::sweepOrder().size()) + " settings × " +
                     std::to_string(kAddresses) + " addresses on the wire " + fixed(minimum, 1) +
                     " s and the start-up " + fixed(*up * 1000, 1) +
                     " ms; one after the other would take twice the wire",
                 "the buses run side by side, each on a thread of its own"});
        }
    }
}

} // namespace bench
