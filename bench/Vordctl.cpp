/*
 * Times vordctl's `scan` and `clone` on a bus of simulated modules sharing one paced
 * pseudo-terminal, and reports each as a ratio to the least time the bus itself allows.
 * `measureVordctl` starts one simulator that answers at ten addresses. It reads one module's
 * configuration into a temporary file with `vordctl read`, and `clone` later writes that file. It
 * then runs `scan` up to three times, then runs `clone` once per repetition, each beside a
 * `vordctl --version` run whose time joins that clone's minimum. `run` spawns the program and
 * returns the seconds from the start of the process to its exit. A failure adds a row naming it in
 * place of a ratio; a failed simulator or read ends the measurement.
 */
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

// Also sets how many addresses of the scanned range stay silent, and how many exchanges `clone`
// makes: two for each module.
constexpr int kModules = 10; // at addresses 1 to 10
constexpr int kBaud = 38400;
// A scan lasts minutes; three runs give a median and a range.
constexpr int kMostScans = 3;

// Seconds a vordctl command took from start to exit; nothing when it failed.
std::optional<double> run(const std::string& vordctl, std::vector<std::string> arguments) {
    // The program's path becomes the first argument, ahead of the caller's. `arguments` is taken
    // by value, so the caller's vector is left as it was.
    arguments.insert(arguments.begin(), vordctl);
    testing_support::Child process(testing_support::Spawn{arguments, {}, false, false, {}});
    // Any exit status other than 0 counts as a failure, and the caller leaves that run out.
    const int status = process.finish(0, std::chrono::minutes(10));
    if (status != 0)
        return std::nullopt;
    // The time runs from the process's own start to the moment `finish` returned. It therefore
    // holds the program's start-up as well as its exchanges.
    return std::chrono::duration<double>(Clock::now() - process.startedAt()).count();
}

} // namespace

void measureVordctl(const std::string& vordctl, int repetitions, Report& report) {
    // The scan's wait at each address, in milliseconds. It feeds both the section's text and the
    // scan's minimum.
    const int wait = vordctl::kScanTimeoutMilliseconds;
    report.section(
        "vordctl on a bus of ten modules",
        "`vord-module-sim --paced --address 1,…,10`: ten modules on one paced line at 38400 8N2. "
        "`vordctl scan` asks every address from " +
            std::to_string(modbus::kLowestBusAddress) + " to " +
            std::to_string(modbus::kHighestBusAddress) +
            " for the module's last two configuration bytes; its minimum is the wire time of "
            "each answered exchange with the t3.5 of quiet after it, plus for each silent "
            "address its request, the 3.5 characters that end it and the wait scan allows at an "
            "address (" +
            std::to_string(wait) +
            " ms). `vordctl clone` writes one configuration file to the ten modules and reads "
            "each back to check it; its minimum is the wire time of those writes and reads, each "
            "with the line's t3.5 of quiet before the next request (1.75 ms at this speed), and "
            "the program's own start-up, measured beside each clone as the run of `vordctl "
            "--version`. Each is timed from the start of the process to its exit.");
    // Builds "1,2,…,10" for the simulator's `--address`.
    std::string addresses;
    for (int a = 1; a <= kModules; ++a)
        addresses += (a > 1 ? "," : "") + std::to_string(a);
    testing_support::SimulatorProcess bus({"--pty", "--paced", "--address", addresses});
    if (!bus.ready()) {
        report.add({"scan and clone", std::nullopt, 1.05, "the simulator did not start", ""});
        return;
    }
    // For example "serialPort:<pty>/38400/8/2". The 8 data bits and 2 stop bits match the 11 bits
    // a character that `kBitsPerCharacter` counts.
    const std::string connection = "serialPort:" + bus.pty() + "/" + std::to_string(kBaud) + "/8/2";
    testing_support::TempDir files;
    // `read` writes this file from module 1, and `clone` later writes it to all ten modules.
    const std::string file = files.path() + "/module-1.conf";
    // What is measured is the exchanges against their wire time: the second each command
    // listens first, a fixed cost of its own, is left out.
    if (!run(vordctl, {"--listen", "0", "-c", connection, "read", "-o", file})) {
        report.add({"scan and clone", std::nullopt, 1.05, "vordctl read failed", ""});
        return;
    }

    // The read that scan makes at each address covers the configuration bytes from the image's end
    // to the read's end. Its frame sizes give both the answered and the silent exchanges.
    const Exchange probe =
        readOf(device::kConfigurationBlock, device::kConfigurationImageLength,
               device::kConfigurationReadLength - device::kConfigurationImageLength);
    // The addresses of the scanned range that no module answers. For 1 to 247 with ten modules,
    // that is 237.
    const int silent = modbus::kHighestBusAddress - modbus::kLowestBusAddress + 1 - kModules;
    // Seconds a character takes on the line: 11 / 38400, about 0.29 ms.
    const double character = static_cast<double>(kBitsPerCharacter) / kBaud;
    // Ten full exchanges, plus for each silent address its request, the 3.5 characters that end it
    // and the scan's wait. The waits alone come to 237 × `wait` ms.
    const double scanMinimum = kModules * wireSeconds(probe, kBaud) +
                               silent * ((probe.requestBytes + 3.5) * character + wait / 1000.0);
    std::vector<double> scans;
    // At most three scans, whatever the repetitions. A failed scan is dropped, so fewer may be
    // kept.
    for (int r = 0; r < std::min(repetitions, kMostScans); ++r)
        if (const auto took = run(vordctl, {"--listen", "0", "-c", connection, "scan"}))
            scans.push_back(*took);
    if (scans.empty()) {
        report.add({"scan of 1–247", std::nullopt, 1.05, "vordctl scan failed", ""});
    } else {
        // Each run is divided by the same minimum, so the row's spread is the spread of these
        // ratios.
        std::vector<double> ratios;
        for (const double s : scans)
            ratios.push_back(s / scanMinimum);
        const Spread s = spreadOf(scans);
        // Each silent address's bound holds its answer's time on the line and t3.5 as well,
        // for an answer that never comes.
        const double bound = (probe.answerBytes - 3.5) * character + frameGapSeconds(kBaud);
        report.add({"`vordctl scan` of 1–247, " + std::to_string(kModules) + " modules",
                    spreadOf(ratios), 1.05,
                    fixed(s.median, 2) + " s (" + fixed(s.low, 2) + "–" + fixed(s.high, 2) +
                        ") against " + fixed(scanMinimum, 2) + " s",
                    fixed((s.median - scanMinimum) / silent * 1000, 2) +
                        " ms more a silent address, of which the driver's bound, the answer's "
                        "time on the line and t3.5 beyond the wait, is " +
                        fixed(bound * 1000, 2) + " ms"});
    }

    // The clone writes the whole image and reads the full configuration back. Both exchanges are
    // counted for each module.
    const Exchange write =
        writeOf(device::kConfigurationBlock, 0, device::kConfigurationImageLength);
    const Exchange readBack =
        readOf(device::kConfigurationBlock, 0, device::kConfigurationReadLength);
    // `wireSeconds` already holds each exchange's t3.5, so nothing is added for the gaps here.
    const double cloneMinimum =
        kModules * (wireSeconds(write, kBaud) + wireSeconds(readBack, kBaud));
    std::vector<std::string> clone{"--listen", "0", "-c", connection, "clone", file};
    // The ten addresses follow the file as the clone's targets.
    for (int a = 1; a <= kModules; ++a)
        clone.push_back(std::to_string(a));
    std::vector<double> clones, startups, ratios;
    for (int r = 0; r < repetitions; ++r) {
        // The start-up is timed right before its clone. If either run fails, both are dropped, so
        // the three vectors stay the same length and in step.
        const auto startup = run(vordctl, {"--version"});
        const auto took = run(vordctl, clone);
        if (!startup || !took)
            continue;
        startups.push_back(*startup);
        clones.push_back(*took);
        // Each clone is divided by the wire minimum plus its own repetition's start-up, not by the
        // median start-up.
        ratios.push_back(*took / (cloneMinimum + *startup));
    }
    if (clones.empty()) {
        report.add({"clone to ten modules", std::nullopt, 1.05, "vordctl clone failed", ""});
        return;
    }
    const Spread c = spreadOf(clones), up = spreadOf(startups);
    // The t3.5 part of the minimum, shown on its own. At 38400 it is 20 exchanges × 1.75 ms = 35
    // ms, already inside `cloneMinimum`.
    const double gaps = 2 * kModules * frameGapSeconds(kBaud);
    // The last column spreads what is left over the clone's 20 exchanges: (median − wire −
    // start-up) / 20.
    report.add(
        {"`vordctl clone` to " + std::to_string(kModules) + " modules", spreadOf(ratios), 1.05,
         fixed(c.median * 1000, 1) + " ms (" + fixed(c.low * 1000, 1) + "–" +
             fixed(c.high * 1000, 1) + ") against " + fixed((cloneMinimum + up.median) * 1000, 1) +
             " ms: the wire " + fixed(cloneMinimum * 1000, 1) + " ms with its t3.5 silences " +
             fixed(gaps * 1000, 1) + " ms, and the start-up " + fixed(up.median * 1000, 1) +
             " ms (" + fixed(up.low * 1000, 1) + "–" + fixed(up.high * 1000, 1) + ")",
         fixed((c.median - cloneMinimum - up.median) / (2 * kModules) * 1000, 2) +
             " ms an exchange above the wire time and the start-up"});
}

} // namespace bench
