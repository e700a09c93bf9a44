/*
 * Measures what vordctl's listening window adds to a job. It starts two paced pty simulators, each
 * answering at addresses 1 and 2, and writes a cabinet file naming both buses and four modules. It
 * reads one module's configuration into module.conf, which every cabinet module refers to. Then,
 * for each job and repetition, it runs vordctl with `--listen 1000` and with `--listen 0`,
 * swapping the order each time. It reports time-with over time-without plus one second, against
 * 1.02.
 */
#include "Guard.h"

#include "SimulatorProcess.h"
#include "TempDir.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/wait.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// The window in milliseconds is passed as the --listen value and converted to seconds for the
// ratio.
constexpr int kWindowMs = 1000;
constexpr int kBuses = 2;
// Both simulators answer at 1 and 2, matching the cabinet's module addresses a = 1..2.
const char* const kAddresses = "1,2";

// Puts the program path before the arguments and waits up to two minutes. It returns none unless
// the process exited normally with status 0.
std::optional<double> run(const std::string& vordctl, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), vordctl);
    testing_support::Child process(testing_support::Spawn{arguments, {}, false, false, {}});
    const int status = process.finish(0, std::chrono::minutes(2));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    // The time runs from the process's start until finish returned, so process start-up and exit
    // are included.
    return std::chrono::duration<double>(Clock::now() - process.startedAt()).count();
}

// A report label and the vordctl arguments; run() adds the --listen pair in front.
struct Job {
    std::string measure;
    std::vector<std::string> arguments; // after --listen MS
};

} // namespace

void measureGuard(const std::string& vordctl, int repetitions, Report& report) {
    report.section(
        "The guard's listening window",
        "Every job that sends on a serial line first listens to it (`--listen MS`, default " +
            std::to_string(kWindowMs) + " ms). Each job runs with `--listen " +
            std::to_string(kWindowMs) +
            "` and with `--listen 0` next to each other, the order swapped every repetition, "
            "against `vord-module-sim --paced --address 1,2` on a quiet line at 38400 8N2; the "
            "ratio is the time with the window over the time without it plus the window. A "
            "cabinet's buses listen side by side, so an audit of two buses pays one window. "
            "Each run is timed from the start of the process to its exit.");
    // Each simulator gets its own pty. The first that fails to start ends the measure with one
    // row.
    std::vector<std::unique_ptr<testing_support::SimulatorProcess>> buses;
    for (int b = 0; b < kBuses; ++b) {
        buses.push_back(std::make_unique<testing_support::SimulatorProcess>(
            std::vector<std::string>{"--pty", "--paced", "--address", kAddresses}));
        if (!buses.back()->ready()) {
            report.add({"the guard's window", std::nullopt, 1.02, "a simulator did not start", ""});
            return;
        }
    }
    // For a pty of /dev/pts/5 this gives "serialPort:/dev/pts/5/38400/8/2".
    const auto connection = [&](int b) { return "serialPort:" + buses[b]->pty() + "/38400/8/2"; };
    testing_support::TempDir files;
    const std::string configuration = files.path() + "/module.conf";
    // The cabinet has sections buses.bus-0 and buses.bus-1 and modules m0.1, m0.2, m1.1 and m1.2.
    // Each module names its bus and address and points to module.conf, in the same directory as
    // cabinet.toml.
    std::string cabinet = "name = \"Guard\"\n";
    for (int b = 0; b < kBuses; ++b)
        cabinet +=
            "\n[buses.bus-" + std::to_string(b) + "]\nconnection = \"" + connection(b) + "\"\n";
    for (int b = 0; b < kBuses; ++b)
        for (int a = 1; a <= 2; ++a)
            cabinet += "\n[[modules]]\ntag = \"m" + std::to_string(b) + "." + std::to_string(a) +
                       "\"\nbus = \"bus-" + std::to_string(b) +
                       "\"\naddress = " + std::to_string(a) + "\nconfiguration = \"module.conf\"\n";
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before any audit reads it.
    std::ofstream(files.path() + "/cabinet.toml") << cabinet;
    // module.conf must exist before the audit job, which names it for every module. Without it no
    // job is timed.
    if (!run(vordctl, {"--listen", "0", "-c", connection(0), "read", "-o", configuration})) {
        report.add({"the guard's window", std::nullopt, 1.02, "vordctl read failed", ""});
        return;
    }

    const Job jobs[] = {
        {"`vordctl read` of one module's configuration",
         {"-c", connection(0), "read", "-o", files.path() + "/again.conf"}},
        {"`vordctl inputs` of one module", {"-c", connection(0), "inputs"}},
        {"`vordctl audit` of 2 buses × 2 modules", {"audit", files.path() + "/cabinet.toml"}},
    };
    const double window = kWindowMs / 1000.0;
    for (const Job& job : jobs) {
        std::vector<double> ratios, listened, quiet;
        for (int r = 0; r < repetitions; ++r) {
            // Both copies get their --listen pair before the job's arguments; run() then puts the
            // program path before that.
            auto with = job.arguments, without = job.arguments;
            with.insert(with.begin(), {"--listen", std::to_string(kWindowMs)});
            without.insert(without.begin(), {"--listen", "0"});
            std::optional<double> a, b;
            // Odd repetitions run without the window first, so neither side always runs first.
            if (r % 2) {
                b = run(vordctl, without);
                a = run(vordctl, with);
            } else {
                a = run(vordctl, with);
                b = run(vordctl, without);
            }
            if (!a || !b)
                continue;
            listened.push_back(*a);
            quiet.push_back(*b);
            // For example, 1.32 s with the window and 0.30 s without give 1.32 / (0.30 + 1.0) ≈
            // 1.015, under the 1.02 goal.
            ratios.push_back(*a / (*b + window));
        }
        // A job that failed in every repetition gets a row without figures.
        if (ratios.empty()) {
            report.add({job.measure, std::nullopt, 1.02, "the job failed", ""});
            continue;
        }
        const Spread with = spreadOf(listened), without = spreadOf(quiet);
        report.add({job.measure + ", `--listen 1000` / (`--listen 0` + 1 s)", spreadOf(ratios),
                    1.02,
                    fixed(with.median * 1000, 1) + " ms (" + fixed(with.low * 1000, 1) + "–" +
                        fixed(with.high * 1000, 1) + ") against " +
                        fixed(without.median * 1000, 1) + " ms (" + fixed(without.low * 1000, 1) +
                        "–" + fixed(without.high * 1000, 1) + ") and the window",
                    "beyond the window the guard waits for t3.5 of quiet and opens the line a "
                    "second time; a miss is more than that, such as the buses' windows taken one "
                    "after another"});
    }
}

} // namespace bench
