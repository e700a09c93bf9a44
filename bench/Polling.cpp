/*
 * Measures how many readings a second the inputs block gives when read through a newly connected
 * driver component and when read by plain libmodbus, over the same paced simulator line, at each
 * speed in kSpeeds. measurePolling starts one simulator and one libmodbus context per speed and
 * keeps them for every repetition. driverRate builds and closes a new driver on each call, so
 * every repetition pays the driver's proving answers again. Within a repetition the two run one
 * after the other, in an order that swaps on odd repetitions. Their rates feed a ratio row per
 * speed and a second row against the wire time from WireTime.h.
 */
#include "Polling.h"

#include "SimulatorProcess.h"
#include "WireTime.h"
#include "com/Owned.h"
#include "device/Blocks.h"
#include "driver/SerialTransport.h"
#include "driver/VexlonDriver.h"

#include <modbus/modbus.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Both speeds are above 19200 baud, where Modbus RTU fixes t3.5 at 1.75 ms rather than scaling it
// with the speed.
constexpr int kSpeeds[] = {38400, 115200};
// `gap` in measurePolling is taken from the first speed only and used in the detail text for both,
// which holds only while the two gaps are equal.
static_assert(frameGapSeconds(kSpeeds[0]) == frameGapSeconds(kSpeeds[1]));
// Readings a repetition: the first ones, which wait the copy window while the line proves
// itself, are counted in, as a newly started `vordctl inputs --watch` pays them.
constexpr int kReadings = 200;
// The register range that the block read covers, so plain libmodbus sends a request for the same
// registers as the driver's ReadBlock.
constexpr auto kInputs =
    modbus::registersCovering(device::kInputBlock, 0, device::kInputReadLength);

// Deleter for the unique_ptr holding each libmodbus context. unique_ptr never calls it for a null
// pointer, so a context that modbus_new_rtu failed to create is neither closed nor freed.
struct ModbusFree {
    void operator()(modbus_t* context) const {
        modbus_close(context);
        modbus_free(context);
    }
};

// Readings a second of a newly connected driver component reading block 2 again and again.
std::optional<double> driverRate(const std::string& pty, int baud) {
    // A new component on every call, so each measurement starts on a line the driver has not yet
    // seen answer, as a newly started watch does.
    auto driver = com::ComPtr<IVexlon>::attach(driver::createVexlonDriver());
    // For example "serialPort:" + "/dev/pts/3" + "/115200/8/2": the pty path, the speed, 8 data
    // bits and 2 stop bits, matching the 8N2 that libmodbus opens.
    const std::string text = "serialPort:" + pty + "/" + std::to_string(baud) + "/8/2";
    // Widens each char on its own, which turns the text into UTF-16 correctly only while it is
    // plain ASCII.
    const com::Bstr connection(std::u16string(text.begin(), text.end()));
    if (FAILED(driver->SetConnection(connection.get())) || FAILED(driver->SetAddress(1)))
        return std::nullopt;
    // The clock starts after SetConnection and SetAddress, so connecting is not counted, but the
    // first request and its proving wait are.
    const auto start = Clock::now();
    // Any failed read drops the whole measurement rather than returning a rate over fewer
    // readings.
    for (int i = 0; i < kReadings; ++i) {
        com::Variant block;
        if (FAILED(
                driver->ReadBlock(device::kInputBlock, 0, device::kInputReadLength, block.put())))
            return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Closed only after the clock is read, so closing the line is not counted in the rate.
    driver->Close();
    return kReadings / seconds;
}

// The same with plain libmodbus, given the line's t3.5 before each request.
std::optional<double> plainRate(modbus_t* context, int baud) {
    // Large enough for any read libmodbus allows, so kInputs.count always fits.
    std::uint16_t registers[MODBUS_MAX_READ_REGISTERS];
    FrameGapKeeper keeper(baud);
    // Marking an exchange as ended before the loop gives the first request a gap to wait out, as
    // every later one gets.
    keeper.exchangeEnded();
    const auto start = Clock::now();
    for (int i = 0; i < kReadings; ++i) {
        keeper.beforeRequest();
        const int done = modbus_read_registers(context, kInputs.first, kInputs.count, registers);
        // Called before the count check, so the gap is measured from the end of this exchange even
        // when it failed.
        keeper.exchangeEnded();
        // libmodbus returns the number of registers read or -1. Anything short of the full range
        // ends the measurement.
        if (done != kInputs.count)
            return std::nullopt;
    }
    // Same formula as driverRate: readings over elapsed seconds, counted from the first request.
    return kReadings / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

// Adds one section with a ratio row and a wire-time row for each speed. If a simulator or
// libmodbus context cannot be set up, it adds a single "not measured" row and returns.
void measurePolling(int repetitions, Report& report) {
    // The copy window for a default configuration, in milliseconds, used only in the section's
    // text and the detail's estimate.
    const double window =
        std::chrono::duration<double, std::milli>(driver::copyWindowFor({})).count();
    const double gap = 1000 * frameGapSeconds(kSpeeds[0]);
    // How many of the first answers are read with the copy window W rather than t3.5 before them.
    const int proving = driver::CopyEvidence::kProvingAnswers;
    report.section(
        "Polling the inputs on the paced line",
        "`ReadBlock(2, 0, 48)` again and again through a newly connected driver component, as "
        "`vordctl inputs --watch`, vord-trend and the record's sampling read, against "
        "`modbus_read_registers` of the same 24 registers again and again with plain libmodbus, "
        "given the line's t3.5 before each request (it does not keep it itself), on "
        "`vord-module-sim --pty --paced` at 8N2, one simulator for each speed. Each is " +
            std::to_string(kReadings) +
            " readings counted from the first request, in turn within each repetition, the first "
            "of the two alternating; the ratio is the driver's time a reading over libmodbus's, "
            "so its goal of 1.0204 is 0.98 of libmodbus's readings a second. Every request is one "
            "that a copy of the answer before could satisfy: "
            "the driver keeps the copy window W (" +
            fixed(window, 1) + " ms on a pseudo-terminal) before the first " +
            std::to_string(proving) +
            " of them while the line proves it delivers no copies (docs/protocol.md, rule 4), "
            "and t3.5 after that. The wire time "
            "of a reading is its request, the 3.5 characters that end it, its answer and t3.5 "
            "(`bench/WireTime.h`).");
    // Kept in maps for the whole function, so each simulator lives, and its pty stays open, across
    // every repetition and both ways of reading.
    std::map<int, std::unique_ptr<testing_support::SimulatorProcess>> modules;
    // Each context is connected once here and reused by every plainRate call, unlike the driver,
    // which reconnects each time.
    std::map<int, std::unique_ptr<modbus_t, ModbusFree>> plain;
    // Each speed gets its own simulator, because a line opened at one speed cannot be reused at
    // another.
    for (const int baud : kSpeeds) {
        modules[baud] = std::make_unique<testing_support::SimulatorProcess>(
            std::vector<std::string>{"--pty", "--paced"});
        // On an early return the maps' destructors stop the simulators already started and free
        // their contexts.
        if (!modules[baud]->ready()) {
            report.add({"polling", std::nullopt, 0.98, "the simulator did not start", ""});
            return;
        }
        modbus_t* context = modbus_new_rtu(modules[baud]->pty().c_str(), baud, 'N', 8, 2);
        // Stored before the check, so a context that fails to set the slave or connect is still
        // freed by ModbusFree.
        plain[baud].reset(context);
        if (!context || modbus_set_slave(context, 1) != 0 || modbus_connect(context) != 0) {
            report.add({"polling", std::nullopt, 0.98, "libmodbus cannot open the line", ""});
            return;
        }
    }
    // Per speed, the four vectors get one entry per successful repetition each, so index i in one
    // belongs with index i in the others.
    std::map<int, std::vector<double>> driverRates, plainRates, ratios, wireRatios;
    for (int r = 0; r < repetitions; ++r) {
        for (const int baud : kSpeeds) {
            std::optional<double> d, p;
            // Alternating which one goes first spreads any advantage of running first, or second,
            // evenly over both.
            if (r % 2 == 0) {
                d = driverRate(modules[baud]->pty(), baud);
                p = plainRate(plain[baud].get(), baud);
            } else {
                p = plainRate(plain[baud].get(), baud);
                d = driverRate(modules[baud]->pty(), baud);
            }
            // A repetition counts only if both succeed, which keeps the four vectors aligned.
            if (!d || !p)
                continue;
            driverRates[baud].push_back(*d);
            plainRates[baud].push_back(*p);
            // Driver rate over libmodbus rate. For example, 49 against 50 readings a second gives
            // 0.98.
            ratios[baud].push_back(*d / *p);
            // Readings a second times the wire seconds of one reading gives the share of the
            // wire's own rate that the driver reaches. For example, 40 a second at 0.02 s a
            // reading gives 0.8.
            wireRatios[baud].push_back(
                *d * wireSeconds(readOf(device::kInputBlock, 0, device::kInputReadLength), baud));
        }
    }
    for (const int baud : kSpeeds) {
        const std::string at = "a reading at " + std::to_string(baud);
        // Empty only when every repetition at this speed failed, because the vectors grow
        // together.
        if (ratios[baud].empty()) {
            report.add({at + ", driver / plain libmodbus", std::nullopt, 1 / 0.98,
                        "no repetition read " + std::to_string(kReadings) + " times", ""});
            continue;
        }
        const Spread d = spreadOf(driverRates[baud]), p = spreadOf(plainRates[baud]);
        // The wire's own readings a second, the upper limit any reader could reach.
        const double wire =
            1 / wireSeconds(readOf(device::kInputBlock, 0, device::kInputReadLength), baud);
        // The report's goals are upper bounds: a reading's time, the driver's over libmodbus's,
        // at most 1 / 0.98 for 0.98 of libmodbus's readings a second.
        std::vector<double> slowdown;
        // Inverting turns each rate ratio into a time ratio, which the report compares against its
        // upper-bound goal. In the example, 0.98 becomes 1.0204, which just meets 1 / 0.98.
        for (const double ratio : ratios[baud])
            slowdown.push_back(1 / ratio);
        const Spread s = spreadOf(slowdown);
        // The text converts back to rates with 1 / s.median. Inverting swaps the ends of the
        // range, so its low end comes from s.high and its high end from s.low.
        report.add({at + ", driver / plain libmodbus keeping t3.5", s, 1 / 0.98,
                    "driver " + fixed(d.median, 1) + " a second (" + fixed(d.low, 1) + "–" +
                        fixed(d.high, 1) + "), libmodbus " + fixed(p.median, 1) + " (" +
                        fixed(p.low, 1) + "–" + fixed(p.high, 1) + "): the driver at " +
                        fixed(1 / s.median, 3) + " of libmodbus's rate (" + fixed(1 / s.high, 3) +
                        "–" + fixed(1 / s.low, 3) + ")",
                    "the driver took " + fixed(1000 / d.median - 1000 / p.median, 3) +
                        " ms a reading more than libmodbus, of which the copy window before "
                        "the line's first answers is " +
                        fixed(proving * (window - gap) / kReadings, 3) +
                        " ms; the rest is the driver's own work or the machine's load, which "
                        "the range shows"});
        // Shares of the wire's rate, kept for the text. The row itself shows their inverses, time
        // over wire time, so that larger means slower in both rows.
        const Spread w = spreadOf(wireRatios[baud]);
        std::vector<double> overWire;
        for (const double ratio : wireRatios[baud])
            overWire.push_back(1 / ratio);
        report.add({at + ", driver / wire time", spreadOf(overWire), std::nullopt,
                    fixed(d.median, 1) + " a second against the wire's " + fixed(wire, 1) +
                        ": the driver at " + fixed(w.median, 3) + " of it",
                    ""});
    }
}

} // namespace bench
