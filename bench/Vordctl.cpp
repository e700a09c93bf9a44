#include "Vordctl.h"

#include "SimulatorProcess.h"
#include "WireTime.h"
#include "device/Blocks.h"
#include "modbus/Frame.h"
#include "vordctl/Options.h"

#include <chrono>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kModules = 10; // at addresses 1 to 10
constexpr int kBaud = 38400;
// A scan lasts minutes; three runs give a median and a range.
constexpr int kMostScans = 3;

constexpr const char* kScanMissed =
    "after every silent address the driver's link waits its settle time, the line quiet for the "
    "answer timeout counted from the failure, before it sends the next request, so each silent "
    "address costs its wait twice; its bound also adds the frames' time and a frame gap. Only "
    "the driver can close it: when nothing at all arrived and the wait already covered the "
    "longest answer delay a module can have, the quiet could be counted from the request "
    "instead. The settle is the link's documented guard against late answers, which its fault "
    "tests hold, so it was left as it is";
constexpr const char* kCloneMissed =
    "each module is a write and a read-back, and each exchange carries the link's frame-gap wait "
    "after its answer (at least 5 ms, see the window actions); the process's own start-up is in "
    "it too. Closing it takes what the window actions need";

// Seconds a vordctl command took from start to exit; nothing when it failed.
std::optional<double> run(const std::string& vordctl, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), vordctl);
    testing_support::Child process(testing_support::Spawn{arguments, {}, false, false, {}});
    const int status = process.finish(0, std::chrono::minutes(10));
    if (status != 0)
        return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - process.startedAt()).count();
}

} // namespace

void measureVordctl(const std::string& vordctl, int repetitions, Report& report) {
    const int wait = vordctl::kScanTimeoutMilliseconds;
    report.section(
        "vordctl on a bus of ten modules",
        "`vord-module-sim --paced --address 1,…,10`: ten modules on one paced line at 38400 8N2. "
        "`vordctl scan` asks every address from " +
            std::to_string(modbus::kLowestBusAddress) + " to " +
            std::to_string(modbus::kHighestBusAddress) +
            " for the module's last two configuration bytes; its minimum is the wire time of "
            "each answered exchange, plus for each silent address its request, the 3.5 "
            "characters that end it and the wait scan allows at an address (" +
            std::to_string(wait) +
            " ms). `vordctl clone` writes one configuration file to the ten modules and reads "
            "each back to check it; its minimum is the wire time of those writes and reads. Each "
            "is timed from the start of the process to its exit.");
    std::string addresses;
    for (int a = 1; a <= kModules; ++a)
        addresses += (a > 1 ? "," : "") + std::to_string(a);
    testing_support::SimulatorProcess bus({"--pty", "--paced", "--address", addresses});
    if (!bus.ready()) {
        report.add({"scan and clone", std::nullopt, 1.05, "the simulator did not start", ""});
        return;
    }
    const std::string connection = "serialPort:" + bus.pty() + "/" + std::to_string(kBaud) + "/8/2";
    testing_support::TempDir files;
    const std::string file = files.path() + "/module-1.conf";
    if (!run(vordctl, {"-c", connection, "read", "-o", file})) {
        report.add({"scan and clone", std::nullopt, 1.05, "vordctl read failed", ""});
        return;
    }

    const Exchange probe =
        readOf(device::kConfigurationBlock, device::kConfigurationImageLength,
               device::kConfigurationReadLength - device::kConfigurationImageLength);
    const int silent = modbus::kHighestBusAddress - modbus::kLowestBusAddress + 1 - kModules;
    const double character = static_cast<double>(kBitsPerCharacter) / kBaud;
    const double scanMinimum = kModules * wireSeconds(probe, kBaud) +
                               silent * ((probe.requestBytes + 3.5) * character + wait / 1000.0);
    std::vector<double> scans;
    for (int r = 0; r < std::min(repetitions, kMostScans); ++r)
        if (const auto took = run(vordctl, {"-c", connection, "scan"}))
            scans.push_back(*took);
    if (scans.empty()) {
        report.add({"scan of 1–247", std::nullopt, 1.05, "vordctl scan failed", ""});
    } else {
        std::vector<double> ratios;
        for (const double s : scans)
            ratios.push_back(s / scanMinimum);
        const Spread s = spreadOf(scans);
        report.add({"`vordctl scan` of 1–247, " + std::to_string(kModules) + " modules",
                    spreadOf(ratios), 1.05,
                    fixed(s.median, 2) + " s (" + fixed(s.low, 2) + "–" + fixed(s.high, 2) +
                        ") against " + fixed(scanMinimum, 2) + " s",
                    kScanMissed});
    }

    const Exchange write =
        writeOf(device::kConfigurationBlock, 0, device::kConfigurationImageLength);
    const Exchange readBack =
        readOf(device::kConfigurationBlock, 0, device::kConfigurationReadLength);
    const double cloneMinimum =
        kModules * (wireSeconds(write, kBaud) + wireSeconds(readBack, kBaud));
    std::vector<std::string> clone{"-c", connection, "clone", file};
    for (int a = 1; a <= kModules; ++a)
        clone.push_back(std::to_string(a));
    std::vector<double> clones;
    for (int r = 0; r < repetitions; ++r)
        if (const auto took = run(vordctl, clone))
            clones.push_back(*took);
    if (clones.empty()) {
        report.add({"clone to ten modules", std::nullopt, 1.05, "vordctl clone failed", ""});
        return;
    }
    std::vector<double> ratios;
    for (const double c : clones)
        ratios.push_back(c / cloneMinimum);
    const Spread c = spreadOf(clones);
    report.add({"`vordctl clone` to " + std::to_string(kModules) + " modules", spreadOf(ratios),
                1.05,
                fixed(c.median * 1000, 1) + " ms (" + fixed(c.low * 1000, 1) + "–" +
                    fixed(c.high * 1000, 1) + ") against " + fixed(cloneMinimum * 1000, 1) + " ms",
                kCloneMissed});
}

} // namespace bench
