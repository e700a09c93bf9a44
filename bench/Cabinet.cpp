/*
 * Times the tool's audit and apply on a cabinet of three simulated, paced serial buses of ten
 * modules each, and reports each run against a floor it cannot go below: the slowest bus's wire
 * time plus the program's start-up. It starts the simulators, reads one module's configuration
 * once, derives two targets that differ in one field, and writes one cabinet file per target into
 * a temporary directory. Each repetition then runs `--version`, apply and audit in that order; it
 * counts only if all three exit with status 0.
 */
#include "Cabinet.h"

#include "SimulatorProcess.h"
#include "TempDir.h"
#include "WireTime.h"
#include "device/Blocks.h"

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBuses = 3;
constexpr int kModulesPerBus = 10;
constexpr int kBaud = 38400;

// Puts the program before the arguments and waits up to five minutes for it. It gives the seconds
// from the process's start until now only on a normal exit with status 0; any other end gives
// none, which callers take as a failed run.
std::optional<double> run(const std::string& vordctl, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), vordctl);
    testing_support::Child process(testing_support::Spawn{arguments, {}, false, false, {}});
    const int status = process.finish(0, std::chrono::minutes(5));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - process.startedAt()).count();
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

void measureCabinet(const std::string& vordctl, int repetitions, Report& report) {
    report.section(
        "A cabinet: audit and apply",
        "Three paced pseudo-terminals at 38400 8N2, ten modules each, in one cabinet file. "
        "`vordctl audit` reads every module's configuration (130 bytes, one request), the "
        "buses side by side; its minimum is the slowest bus's ten reads on the wire, each with "
        "t3.5 of quiet after it. `vordctl apply` first reads every module's configuration into "
        "its journal, which it must hold before it writes, then writes each module's 128 bytes "
        "and reads them back; its minimum is the slowest bus's reads, writes and read-backs on "
        "the wire with their silences. Both add the program's start-up, measured beside each run "
        "as `vordctl --version`; each run is timed from the start of the process to its exit.");
    std::vector<std::unique_ptr<testing_support::SimulatorProcess>> buses;
    std::string addresses;
    // Ten addresses joined by commas, the first without one: "1,2,3,4,5,6,7,8,9,10", the same on
    // every bus.
    for (int a = 1; a <= kModulesPerBus; ++a)
        addresses += (a > 1 ? "," : "") + std::to_string(a);
    for (int b = 0; b < kBuses; ++b) {
        buses.push_back(std::make_unique<testing_support::SimulatorProcess>(
            std::vector<std::string>{"--pty", "--paced", "--address", addresses}));
        // One simulator that does not start fails the whole row; those already started are
        // destroyed with the vector on return.
        if (!buses.back()->ready()) {
            report.add({"audit and apply", std::nullopt, 1.05, "a simulator did not start", ""});
            return;
        }
    }
    const auto connection = [&](int b) {
        return "serialPort:" + buses[b]->pty() + "/" + std::to_string(kBaud) + "/8/2";
    };
    testing_support::TempDir files;
    const std::string now = files.path() + "/now.conf";
    // One configuration read from bus 0 serves as the base of both targets for every module on
    // every bus.
    if (!run(vordctl, {"-c", connection(0), "read", "-o", now})) {
        report.add({"audit and apply", std::nullopt, 1.05, "vordctl read failed", ""});
        return;
    }
    // Two targets that differ, so that every apply writes every module, in a field that does
    // not change what the module takes on the wire (its answer delay would).
    const std::string text = readAll(now);
    // Every match of the pattern in the text is replaced; a text without one leaves both targets
    // equal to what was read.
    const std::string targets[2] = {
        std::regex_replace(text, std::regex("AD0.tflt = \\d+"), "AD0.tflt = 11"),
        std::regex_replace(text, std::regex("AD0.tflt = \\d+"), "AD0.tflt = 12")};
    for (int t = 0; t < 2; ++t)
        std::ofstream(files.path() + "/target-" + std::to_string(t) + ".conf") << targets[t];
    // The cabinet holds its name, one table per bus, then one module entry per bus and address
    // tagged "m<bus>.<address>". Each entry names its configuration by file name alone, and the
    // target files lie beside the cabinet files.
    const auto cabinetFile = [&](const std::string& configuration) {
        std::string cabinet = "name = \"Benchmark\"\n";
        for (int b = 0; b < kBuses; ++b)
            cabinet +=
                "\n[buses.bus-" + std::to_string(b) + "]\nconnection = \"" + connection(b) + "\"\n";
        for (int b = 0; b < kBuses; ++b)
            for (int a = 1; a <= kModulesPerBus; ++a)
                cabinet += "\n[[modules]]\ntag = \"m" + std::to_string(b) + "." +
                           std::to_string(a) + "\"\nbus = \"bus-" + std::to_string(b) +
                           "\"\naddress = " + std::to_string(a) + "\nconfiguration = \"" +
                           configuration + "\"\n";
        return cabinet;
    };
    for (int t = 0; t < 2; ++t)
        std::ofstream(files.path() + "/cabinet-" + std::to_string(t) + ".toml")
            << cabinetFile("target-" + std::to_string(t) + ".conf");

    const Exchange read = readOf(device::kConfigurationBlock, 0, device::kConfigurationReadLength);
    const Exchange write =
        writeOf(device::kConfigurationBlock, 0, device::kConfigurationImageLength);
    // The buses run side by side, so the floor is one bus's ten reads, not thirty.
    const double auditWire = kModulesPerBus * wireSeconds(read, kBaud);
    // Per module, the journal's read, the write and its read-back: two reads and one write.
    const double applyWire =
        kModulesPerBus * (2 * wireSeconds(read, kBaud) + wireSeconds(write, kBaud));

    std::vector<double> audits, applies, auditRatios, applyRatios, startups;
    for (int r = 0; r < repetitions; ++r) {
        const auto startup = run(vordctl, {"--version"});
        // Alternating cabinets make every apply change each module: repetition 0 applies target 0,
        // 1 applies target 1, 2 applies target 0 again, so the field always differs from what the
        // last apply wrote.
        const std::string cabinet = files.path() + "/cabinet-" + std::to_string(r % 2) + ".toml";
        const auto applied = run(vordctl, {"apply", cabinet, "--journal",
                                           files.path() + "/journal-" + std::to_string(r)});
        const auto audited = run(vordctl, {"audit", cabinet});
        if (!startup || !applied || !audited)
            continue;
        startups.push_back(*startup);
        applies.push_back(*applied);
        audits.push_back(*audited);
        // For example, a 1.20 s apply against 1.00 s on the wire and 0.05 s of start-up gives 1.20
        // / 1.05 ≈ 1.14.
        applyRatios.push_back(*applied / (applyWire + *startup));
        auditRatios.push_back(*audited / (auditWire + *startup));
    }
    if (audits.empty()) {
        report.add({"audit and apply", std::nullopt, 1.05, "vordctl apply or audit failed", ""});
        return;
    }
    // Spreads of the raw seconds feed only the detail text; the rows are judged on the spreads of
    // the ratios.
    const Spread up = spreadOf(startups), a = spreadOf(audits), p = spreadOf(applies);
    report.add({"`vordctl audit` of 3 × 10 modules", spreadOf(auditRatios), 1.05,
                fixed(a.median * 1000, 1) + " ms (" + fixed(a.low * 1000, 1) + "–" +
                    fixed(a.high * 1000, 1) + ") against the slowest bus's " +
                    fixed(auditWire * 1000, 1) + " ms on the wire and the start-up " +
                    fixed(up.median * 1000, 1) + " ms",
                "the buses run side by side; what is above is the program's own"});
    report.add({"`vordctl apply` to 3 × 10 modules", spreadOf(applyRatios), 1.05,
                fixed(p.median * 1000, 1) + " ms (" + fixed(p.low * 1000, 1) + "–" +
                    fixed(p.high * 1000, 1) + ") against the slowest bus's " +
                    fixed(applyWire * 1000, 1) + " ms on the wire and the start-up " +
                    fixed(up.median * 1000, 1) + " ms",
                "the journal's files and their syncs come on top of the wire"});
}

} // namespace bench
