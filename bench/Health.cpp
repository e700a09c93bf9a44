/*
 * Measures commission::checkHealth on a paced simulated serial line at two speeds. For each speed
 * it starts a pty simulator and opens a libmodbus RTU context on the same pty. Each repetition
 * makes one health run and one plain libmodbus loop, alternating which goes first. Health's time
 * over the computed wire time of its exchanges gives one ratio, against 1/0.95. The plain rate
 * over health's rate gives a second ratio, shown as context. COM and the driver registration are
 * set up once for all runs.
 */
#include "Health.h"

#include "SimulatorProcess.h"
#include "WireTime.h"
#include "com/Services.h"
#include "commission/Health.h"
#include "device/Blocks.h"
#include "driver/VexlonDriver.h"

#include <modbus/modbus.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSpeeds[] = {38400, 115200};
constexpr double kSeconds = 2.0; // a health run of each repetition
// The holding-register range that covers the input block's read, used as the start and count of
// the plain libmodbus read.
constexpr auto kInputs =
    modbus::registersCovering(device::kInputBlock, 0, device::kInputReadLength);

struct Run {
    long exchanges = 0;
    double seconds = 0;     // health's own, from its first request to its last answer
    // Counted as one configuration read plus the remaining exchanges as input reads.
    double wireSeconds = 0; // what the same exchanges take on the wire at the least
};

// One health run of one module on `pty` at `baud`; none, with the reason in `why`, when it
// failed or a read went unanswered.
std::optional<Run> healthRun(const std::string& pty, int baud, std::string& why) {
    // Each run lasts kSeconds after 100 ms of listening on the line.
    commission::HealthChoices choices;
    choices.seconds = kSeconds;
    choices.listenFirst.window = std::chrono::milliseconds(100);
    // One bus on the given pty at 8N2 with a single unit entry.
    const commission::HealthBus bus{
        "bench", "serialPort:" + pty + "/" + std::to_string(baud) + "/8/2", {{"", 1}}};
    const commission::HealthReport report =
        commission::checkHealth(choices, {bus}, {}, [] { return false; });
    // Checked before buses[0] and units[0] are indexed.
    if (report.buses.size() != 1 || report.buses[0].units.empty()) {
        why = "health asked no bus";
        return std::nullopt;
    }
    const commission::BusHealth& done = report.buses[0];
    const commission::LinkCounts& counts = done.units[0].counts;
    // A run counts only without a failure, with every exchange answered and with at least two
    // exchanges. The wire time below assumes one block 1 read followed by input reads.
    if (!done.failure.empty() || counts.exchanges < 2 || counts.answers != counts.exchanges) {
        // For example, "37 answers to 40 exchanges"; a later failure overwrites an earlier reason.
        why = done.failure.empty() ? std::to_string(counts.answers) + " answers to " +
                                         std::to_string(counts.exchanges) + " exchanges"
                                   : done.failure;
        return std::nullopt;
    }
    // Block 1 once for the answer delay, then the inputs again and again.
    const double wire =
        wireSeconds(readOf(device::kConfigurationBlock, 0, device::kConfigurationReadLength),
                    baud) +
        static_cast<double>(counts.exchanges - 1) *
            wireSeconds(readOf(device::kInputBlock, 0, device::kInputReadLength), baud);
    // For example, 50 exchanges give one block 1 read's wire time plus 49 input reads' wire times.
    return Run{counts.exchanges, done.seconds, wire};
}

// Deleter for the unique_ptr: closes the line, then frees the context. unique_ptr does not call it
// for a null context.
struct ModbusFree {
    void operator()(modbus_t* context) const {
        modbus_close(context);
        modbus_free(context);
    }
};

// Plain libmodbus reading the same inputs for the same time, given t3.5 before each request:
// what the simulated line gives a client that does nothing else; readings a second.
std::optional<double> plainRate(modbus_t* context, int baud) {
    std::uint16_t registers[MODBUS_MAX_READ_REGISTERS];
    // Marking an exchange as ended before the loop gives the first request its t3.5 gap too.
    FrameGapKeeper keeper(baud);
    keeper.exchangeEnded();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(kSeconds);
    long readings = 0;
    // Reads repeat until kSeconds have passed; one short or failed read makes the whole run count
    // as none.
    while (Clock::now() < end) {
        keeper.beforeRequest();
        const int done = modbus_read_registers(context, kInputs.first, kInputs.count, registers);
        keeper.exchangeEnded();
        if (done != kInputs.count)
            return std::nullopt;
        ++readings;
    }
    // The rate divides by the time actually elapsed, which includes the last read past the end.
    // For example, 180 readings in 2.01 s give about 89.6 a second.
    return static_cast<double>(readings) /
           std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

void measureHealth(int repetitions, Report& report) {
    report.section(
        "The health check on the paced line",
        "`commission::checkHealth`, the job behind `vordctl health`, on one module of "
        "`vord-module-sim --pty --paced` at 8N2, " +
            fixed(kSeconds, 1) +
            " s a run after the guard's 100 ms of listening: block 1 once for the module's "
            "answer delay, then the inputs (`ReadBlock(2, 0, 48)`) again and again. The wire's "
            "time of those exchanges is each one's request, the 3.5 characters that end it, "
            "its answer and t3.5 (`bench/WireTime.h`); the ratio is health's time over it, so "
            "that its goal of 1.0526 is 0.95 of the exchanges a second the wire allows. Plain "
            "libmodbus reading the same inputs for as long, given t3.5 before each request, "
            "runs in turn with each health run, one simulator for each speed, and shows what "
            "the simulated line gives a client that does nothing else.");
    // The job creates its driver by name, as vordctl does once it has registered it.
    const bool initialised = SUCCEEDED(CoInitialize(nullptr));
    // Held until the function returns, so checkHealth can create the driver by name in every run.
    const auto registration = driver::registerVexlonDriver();
    for (const int baud : kSpeeds) {
        const std::string at = "exchanges at " + std::to_string(baud);
        // Each speed gets its own simulator and its own libmodbus context, both freed when the
        // iteration ends.
        testing_support::SimulatorProcess module({"--pty", "--paced"});
        if (!module.ready()) {
            report.add({at, std::nullopt, 1 / 0.95, "the simulator did not start", ""});
            continue;
        }
        std::unique_ptr<modbus_t, ModbusFree> plain(
            modbus_new_rtu(module.pty().c_str(), baud, 'N', 8, 2));
        // The plain reads go to slave 1 on the same pty that health uses.
        if (!plain || modbus_set_slave(plain.get(), 1) != 0 || modbus_connect(plain.get()) != 0) {
            report.add({at, std::nullopt, 1 / 0.95, "libmodbus cannot open the line", ""});
            continue;
        }
        std::vector<double> overWire, overPlain, rates, plainRates;
        std::string why;
        for (int r = 0; r < repetitions; ++r) {
            std::optional<Run> run;
            std::optional<double> p;
            if (r % 2 == 0) {
                run = healthRun(module.pty(), baud, why);
                p = plainRate(plain.get(), baud);
            } else {
                p = plainRate(plain.get(), baud);
                run = healthRun(module.pty(), baud, why);
            }
            if (!run || !p)
                continue;
            // For example, health taking 2.0 s against 1.95 s of wire time gives 1.026, under
            // 1/0.95 ≈ 1.0526. overPlain is the plain rate over health's rate.
            const double rate = static_cast<double>(run->exchanges) / run->seconds;
            overWire.push_back(run->seconds / run->wireSeconds);
            overPlain.push_back(*p / rate);
            rates.push_back(rate);
            plainRates.push_back(*p);
        }
        // Exchanges a second the wire allows for input reads alone.
        const double wire =
            1 / wireSeconds(readOf(device::kInputBlock, 0, device::kInputReadLength), baud);
        // When nothing was counted, `why` holds the reason from the last failed health run.
        if (overWire.empty()) {
            report.add({at + ", health / wire time", std::nullopt, 1 / 0.95,
                        "no health run counted its exchanges: " + why, ""});
            continue;
        }
        const Spread h = spreadOf(rates), p = spreadOf(plainRates), w = spreadOf(overWire);
        // The extra per exchange is 1000/rate − 1000/wire in milliseconds. For example, 40 a
        // second (25 ms) against 42 (23.81 ms) is 1.19 ms more.
        report.add({at + ", health / wire time", w, 1 / 0.95,
                    "health " + fixed(h.median, 1) + " exchanges a second (" + fixed(h.low, 1) +
                        "–" + fixed(h.high, 1) + ") against the wire's " + fixed(wire, 1) +
                        " for the inputs: health at " + fixed(1 / w.median, 3) + " of it",
                    "health took " + fixed(1000 / h.median - 1000 / wire, 3) +
                        " ms an exchange more than the wire; plain libmodbus on the same line "
                        "took " +
                        fixed(1000 / p.median - 1000 / wire, 3) +
                        " ms more, which is the simulated line's own cost"});
        report.add({at + ", health / plain libmodbus keeping t3.5", spreadOf(overPlain),
                    std::nullopt,
                    "libmodbus " + fixed(p.median, 1) + " readings a second (" + fixed(p.low, 1) +
                        "–" + fixed(p.high, 1) + ")",
                    ""});
    }
    // Paired with the CoInitialize above only when that call succeeded.
    if (initialised)
        CoUninitialize();
}

} // namespace bench
