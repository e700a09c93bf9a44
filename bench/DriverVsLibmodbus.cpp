/*
 * Compares the driver component's ReadBlock and WriteBlock against the matching libmodbus register
 * calls on one simulator reached over TCP and over a pseudo-terminal, using Google Benchmark. It
 * first reads the module's current configuration so that writes put back what is already there.
 * Each Series becomes a pair of benchmarks, driver and libmodbus, both cycling through the same
 * calls. The benchmarks are registered, run with random interleaving and collected per repetition
 * by Collector. Each repetition's driver time is then divided by libmodbus's at the same position
 * to give the row's ratios. Series that repeat one request have no goal and are shown for context.
 */
#include "DriverVsLibmodbus.h"

#include "SimulatorProcess.h"
#include "WireTime.h"
#include "com/Owned.h"
#include "device/Blocks.h"
#include "device/ByteArray.h"
#include "driver/SerialTransport.h"
#include "driver/VexlonDriver.h"
#include "modbus/RegisterMap.h"

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace bench {

namespace {

// Block 1's 130 bytes are 65 registers, the 128 written ones 64.
constexpr int kFirstRegister = modbus::registerOfByte(device::kConfigurationBlock, 0);
constexpr int kReadRegisters = device::kConfigurationReadLength / 2;
constexpr int kPtyBaud = 38400; // what the pseudo-terminal is set to; it takes no time of its own

// One call, on the bytes of block 1 from `offset`.
struct Call {
    bool write;
    int offset;
    int length;
};
constexpr Call kRead{false, 0, device::kConfigurationReadLength};
constexpr Call kWrite{true, 0, device::kConfigurationImageLength};
// In turn with the two above, so that no copy of one answer could satisfy the next request:
// another quantity read, another start and quantity written.
constexpr Call kShorterRead{false, 0, device::kConfigurationReadLength - 2};
constexpr Call kLaterWrite{true, 2, device::kConfigurationImageLength - 2};

// One way to the same simulator; plainContext makes a new libmodbus context on each call, so every
// benchmark connects afresh.
struct Link {
    std::string name;
    std::string connection;                  // the driver's connection text
    std::function<modbus_t*()> plainContext; // libmodbus on the same link
    bool serial;                             // libmodbus is given the line's t3.5
};

struct ModbusFree {
    void operator()(modbus_t* context) const {
        modbus_close(context);
        modbus_free(context);
    }
};
using Modbus = std::unique_ptr<modbus_t, ModbusFree>;

// Sets unit 1 and connects; any failure returns null, and the deleter closes and frees the context
// made so far. A null context from plainContext returns null without reaching the deleter.
Modbus connectedPlain(const Link& link) {
    Modbus context(link.plainContext());
    if (!context || modbus_set_slave(context.get(), 1) != 0 || modbus_connect(context.get()) != 0)
        return nullptr;
    return context;
}

// Creates the driver and gives it the connection text and address 1; either failing gives an empty
// pointer. The text is widened one char to one code unit, which keeps ASCII text as it is.
com::ComPtr<IVexlon> connectedDriver(const Link& link) {
    auto driver = com::ComPtr<IVexlon>::attach(driver::createVexlonDriver());
    const std::u16string text(link.connection.begin(), link.connection.end());
    const com::Bstr connection(text);
    if (FAILED(driver->SetConnection(connection.get())) || FAILED(driver->SetAddress(1)))
        return {};
    return driver;
}

// The module's own configuration, so that writing it back changes nothing (its answer delay
// above all).
std::vector<std::uint16_t> currentConfiguration(const Link& link) {
    // Sized for the full read; a failed connection or a short read gives an empty vector, which
    // the caller takes as no answer.
    std::vector<std::uint16_t> registers(kReadRegisters);
    const Modbus plain = connectedPlain(link);
    if (!plain || modbus_read_registers(plain.get(), kFirstRegister, kReadRegisters,
                                        registers.data()) != kReadRegisters)
        return {};
    return registers;
}

// The calls in turn, one an iteration, through the driver component.
void driverCalls(benchmark::State& state, const Link& link, const std::vector<Call>& calls,
                 const std::vector<std::uint16_t>& configuration) {
    const auto driver = connectedDriver(link);
    if (!driver) {
        state.SkipWithError("cannot connect the driver");
        return;
    }
    std::vector<std::unique_ptr<com::SafeArray>> arrays;
    for (const Call& call : calls) {
        // The call's bytes come from the module's registers, with even offsets from the low byte:
        // offset 5 is configuration[2] >> 8, the high byte of the third register.
        std::vector<std::uint8_t> bytes;
        for (int at = call.offset; at < call.offset + call.length; ++at) // even bytes low
            bytes.push_back(static_cast<std::uint8_t>(configuration[at / 2] >> (at % 2 * 8)));
        // Each call's array is built before the timed loop, at the same index as its call, so
        // building it is not measured.
        arrays.push_back(std::make_unique<com::SafeArray>(
            device::byteArray(VT_UI1, static_cast<ULONG>(call.length)).release()));
        device::copyBytes(*arrays.back(), bytes);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const Call& call = calls[next];
        com::Variant block;
        // A write passes the prepared array; a read's answer lands in block, which is dropped each
        // iteration.
        const HRESULT status = call.write
                                   ? driver->WriteBlock(device::kConfigurationBlock, call.offset,
                                                        device::byValue(*arrays[next]))
                                   : driver->ReadBlock(device::kConfigurationBlock, call.offset,
                                                       call.length, block.put());
        // The first failure ends the benchmark with an error, which Collector keeps under the
        // benchmark's name.
        if (FAILED(status)) {
            state.SkipWithError(call.write ? "WriteBlock failed" : "ReadBlock failed");
            return;
        }
        next = (next + 1) % calls.size();
    }
}

// The same calls with plain libmodbus, which on a serial line is given the t3.5 of quiet before
// each request that the line's rule asks for and the driver keeps.
void plainCalls(benchmark::State& state, const Link& link, const std::vector<Call>& calls,
                const std::vector<std::uint16_t>& configuration) {
    const Modbus plain = connectedPlain(link);
    if (!plain) {
        state.SkipWithError("cannot connect libmodbus");
        return;
    }
    std::vector<std::uint16_t> registers(kReadRegisters);
    // The keeper waits only when beforeRequest is called, which happens on serial links alone;
    // exchangeEnded follows every exchange on either link.
    FrameGapKeeper keeper(kPtyBaud);
    std::size_t next = 0;
    for (auto _ : state) {
        const Call& call = calls[next];
        // The registers that hold the call's bytes. A write sends the module's own values from the
        // same place, span.first − kFirstRegister into the configuration.
        const auto span =
            modbus::registersCovering(device::kConfigurationBlock, call.offset, call.length);
        if (link.serial)
            keeper.beforeRequest();
        const int done =
            call.write
                ? modbus_write_registers(plain.get(), span.first, span.count,
                                         configuration.data() + (span.first - kFirstRegister))
                : modbus_read_registers(plain.get(), span.first, span.count, registers.data());
        keeper.exchangeEnded();
        // libmodbus gives the count of registers done or −1, so anything but the full span fails
        // the benchmark.
        if (done != span.count) {
            state.SkipWithError(call.write ? "modbus_write_registers failed"
                                           : "modbus_read_registers failed");
            return;
        }
        benchmark::DoNotOptimize(registers.data());
        next = (next + 1) % calls.size();
    }
}

// Every repetition's time per call, by benchmark name, in the order they ran.
class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    // Only per-repetition iteration runs are kept, not the aggregates. A failed repetition leaves
    // its error message and no time, so the two sides of a series can end with different counts,
    // which the caller treats as a failure.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            if (run.error_occurred)
                errors[run.run_name.function_name] = run.error_message;
            else {
                // Real and processor time per iteration in the unit set at registration,
                // microseconds, one entry per repetition in report order.
                times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
                processor[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
            }
        }
    }
    std::map<std::string, std::vector<double>> times, processor; // microseconds a call
    std::map<std::string, std::string> errors;
};

// Calls a repetition: enough that one slow scheduling decision is a small part of it.
int callsOf(const Link& link) {
    // Each serial call waits a frame gap, so the pseudo-terminal gets a fifth of TCP's calls a
    // repetition.
    return link.serial ? 40 : 200;
}

// What one row compares: the calls in turn on one link.
struct Series {
    std::string key;     // benchmark names are "<key>/driver" and "<key>/libmodbus"
    std::string measure; // the row's words
    const Link* link;
    std::vector<Call> calls;
    std::optional<double> goal; // none: shown for context
};

} // namespace

void measureDriverAgainstLibmodbus(int repetitions, Report& report) {
    // The copy window W for a default argument and the t3.5 at the pty's rate, both in
    // milliseconds; both go only into text.
    const double window =
        std::chrono::duration<double, std::milli>(driver::copyWindowFor({})).count();
    const double gap = 1000 * frameGapSeconds(kPtyBaud);
    report.section(
        "Driver against plain libmodbus",
        "`ReadBlock(1, 0, 130)` and a 128-byte `WriteBlock(1, 0, …)` through the driver "
        "component, against `modbus_read_registers` of the same 65 registers and "
        "`modbus_write_registers` of the same 64, back to back on one simulator over TCP and over "
        "its pseudo-terminal at " +
            std::to_string(kPtyBaud) +
            " baud (which takes no line time: the exchange is all software). On the "
            "pseudo-terminal the driver keeps the line's t3.5 of quiet before each request (" +
            fixed(gap, 2) +
            " ms) and libmodbus, which does not keep it itself, is given the same wait; a request "
            "that a copy of the answer before it could satisfy waits the copy window W instead (" +
            fixed(window, 1) +
            " ms on a pseudo-terminal) while a newly opened line proves it delivers no copies, "
            "for its first " +
            std::to_string(driver::CopyEvidence::kProvingAnswers) +
            " answers, so such requests are measured apart, and the others "
            "alternate with a request no copy could pass (130 and 128 bytes read, 128 bytes from "
            "0 and 126 from 2 written). Google Benchmark runs the repetitions of all in random "
            "order; each ratio is the driver's time per call over libmodbus's in the same "
            "repetition round.");
    testing_support::SimulatorProcess module({"--pty", "--tcp", "0"});
    if (!module.ready()) {
        report.add({"driver / libmodbus", std::nullopt, 1.05, "the simulator did not start", ""});
        return;
    }
    const int port = module.tcpPort();
    const std::string pty = module.pty();
    const Link tcp{"TCP", "tcp:127.0.0.1:" + std::to_string(port),
                   [port] { return modbus_new_tcp("127.0.0.1", port); }, false};
    const Link serial{"pseudo-terminal",
                      "serialPort:" + pty + "/" + std::to_string(kPtyBaud) + "/8/2",
                      [pty] { return modbus_new_rtu(pty.c_str(), kPtyBaud, 'N', 8, 2); }, true};
    const std::vector<std::uint16_t> configuration = currentConfiguration(tcp);
    if (configuration.empty()) {
        report.add({"driver / libmodbus", std::nullopt, 1.05, "the simulator did not answer", ""});
        return;
    }
    const std::vector<Series> series{
        {"read/TCP", "`ReadBlock(1, 0, 130)` over TCP, back to back", &tcp, {kRead}, 1.05},
        {"write/TCP", "128-byte `WriteBlock` over TCP, back to back", &tcp, {kWrite}, 1.05},
        {"read/pty",
         "`ReadBlock` over the pseudo-terminal, 130 and 128 bytes in turn",
         &serial,
         {kRead, kShorterRead},
         1.05},
        {"write/pty",
         "`WriteBlock` over the pseudo-terminal, 128 and 126 bytes in turn",
         &serial,
         {kWrite, kLaterWrite},
         1.05},
        {"read/pty-copy",
         "`ReadBlock(1, 0, 130)` over the pseudo-terminal again and again, a copy could pass",
         &serial,
         {kRead},
         std::nullopt},
        {"write/pty-copy",
         "128-byte `WriteBlock` over the pseudo-terminal again and again, a copy could pass",
         &serial,
         {kWrite},
         std::nullopt},
    };

    // Drops any benchmarks registered before, so only this run's series are run and collected.
    benchmark::ClearRegisteredBenchmarks();
    for (const Series& s : series) {
        const int calls = callsOf(*s.link);
        // Every repetition runs exactly callsOf iterations and is timed by the wall clock, so the
        // serial waits count.
        auto add = [&](const std::string& name, auto function) {
            benchmark::RegisterBenchmark(name.c_str(), function)
                ->Iterations(calls)
                ->Repetitions(repetitions)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        };
        // s and configuration are captured by reference; both live until this function returns,
        // after RunSpecifiedBenchmarks has run every benchmark.
        add(s.key + "/driver", [&s, &configuration](benchmark::State& state) {
            driverCalls(state, *s.link, s.calls, configuration);
        });
        add(s.key + "/libmodbus", [&s, &configuration](benchmark::State& state) {
            plainCalls(state, *s.link, s.calls, configuration);
        });
    }
    // A made-up command line whose one flag turns on random interleaving; argv ends with a null
    // pointer, as a main's would.
    int argc = 2;
    char program[] = "vord-bench";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char* argv[] = {program, interleave, nullptr};
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    for (const Series& s : series) {
        const std::string measure =
            s.measure + ", driver / libmodbus" + (s.link->serial ? " keeping t3.5" : "");
        // operator[] inserts an empty vector for a name that never reported, which the check below
        // then treats as a failure.
        const auto& driverTimes = collector.times[s.key + "/driver"];
        const auto& plainTimes = collector.times[s.key + "/libmodbus"];
        if (driverTimes.empty() || plainTimes.empty() || driverTimes.size() != plainTimes.size()) {
            const std::string why =
                collector.errors[s.key + "/driver"] + " " + collector.errors[s.key + "/libmodbus"];
            report.add({measure, std::nullopt, s.goal, "failed: " + why, ""});
            continue;
        }
        std::vector<double> ratios;
        // The i-th repetition of each side is paired: driver 120 µs over libmodbus 100 µs gives
        // 1.2.
        for (std::size_t i = 0; i < driverTimes.size(); ++i)
            ratios.push_back(driverTimes[i] / plainTimes[i]);
        const Spread d = spreadOf(driverTimes), p = spreadOf(plainTimes);
        std::string detail = "driver " + fixed(d.median, 1) + " µs (" + fixed(d.low, 1) + "–" +
                             fixed(d.high, 1) + "), libmodbus " + fixed(p.median, 1) + " µs (" +
                             fixed(p.low, 1) + "–" + fixed(p.high, 1) + ") a call";
        if (!s.goal)
            detail += "; the driver waits W = " + fixed(window, 1) + " ms where libmodbus waits " +
                      fixed(gap, 2) + " ms before the first " +
                      std::to_string(driver::CopyEvidence::kProvingAnswers) + " of each " +
                      std::to_string(callsOf(*s.link)) + " calls, on a line opened anew";
        const double driverCpu = spreadOf(collector.processor[s.key + "/driver"]).median;
        const double plainCpu = spreadOf(collector.processor[s.key + "/libmodbus"]).median;
        report.add({measure, spreadOf(ratios), s.goal, detail,
                    "the driver takes " + fixed(d.median - p.median, 1) +
                        " µs a call more than libmodbus, and its processor time a call is " +
                        fixed(driverCpu, 1) + " µs against libmodbus's " + fixed(plainCpu, 1) +
                        " µs"});
    }
}

} // namespace bench
