#include "DriverVsLibmodbus.h"

#include "SimulatorProcess.h"
#include "com/Owned.h"
#include "device/Blocks.h"
#include "device/ByteArray.h"
#include "driver/VexlonDriver.h"
#include "modbus/RegisterMap.h"

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace bench {

namespace {

// Block 1's 130 bytes are 65 registers, the 128 written ones 64.
constexpr int kFirstRegister = modbus::registerOfByte(device::kConfigurationBlock, 0);
constexpr int kReadRegisters = device::kConfigurationReadLength / 2;
constexpr int kWrittenRegisters = device::kConfigurationImageLength / 2;

constexpr const char* kTcpMissed =
    "after an answer is whole the link waits one frame gap (at least 5 ms, on TCP too) for bytes "
    "that would make it a doubled answer, and that wait is the whole difference: with it left "
    "out on TCP, in a trial run, the driver took less time a call than libmodbus. Closing it: "
    "take a TCP answer once its MBAP length is complete, since a later frame has its own "
    "transaction id and the next request drains the stream anyway; what goes is only the "
    "failing of a doubled answer itself, which the protocol documents and its tests hold";
constexpr const char* kPtyMissed =
    "the same frame-gap wait after every answer (at least 5 ms; the line's own gap at 38400 "
    "baud is 1.75 ms) is the difference. Closing it: wait only the line's own gap, or leave "
    "trailing bytes to the drain before the next request, which already waits for a quiet line, "
    "at the price of no longer failing a doubled answer itself";

struct Link {
    std::string name;
    std::string connection;                  // the driver's connection text
    std::function<modbus_t*()> plainContext; // libmodbus on the same link
};

struct ModbusFree {
    void operator()(modbus_t* context) const {
        modbus_close(context);
        modbus_free(context);
    }
};
using Modbus = std::unique_ptr<modbus_t, ModbusFree>;

Modbus connectedPlain(const Link& link) {
    Modbus context(link.plainContext());
    if (!context || modbus_set_slave(context.get(), 1) != 0 || modbus_connect(context.get()) != 0)
        return nullptr;
    return context;
}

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
    std::vector<std::uint16_t> registers(kReadRegisters);
    const Modbus plain = connectedPlain(link);
    if (!plain || modbus_read_registers(plain.get(), kFirstRegister, kReadRegisters,
                                        registers.data()) != kReadRegisters)
        return {};
    return registers;
}

void driverRead(benchmark::State& state, const Link& link) {
    const auto driver = connectedDriver(link);
    if (!driver) {
        state.SkipWithError("cannot connect the driver");
        return;
    }
    for (auto _ : state) {
        com::Variant block;
        if (FAILED(driver->ReadBlock(device::kConfigurationBlock, 0,
                                     device::kConfigurationReadLength, block.put()))) {
            state.SkipWithError("ReadBlock failed");
            return;
        }
    }
}

void plainRead(benchmark::State& state, const Link& link) {
    const Modbus plain = connectedPlain(link);
    if (!plain) {
        state.SkipWithError("cannot connect libmodbus");
        return;
    }
    std::uint16_t registers[kReadRegisters];
    for (auto _ : state) {
        if (modbus_read_registers(plain.get(), kFirstRegister, kReadRegisters, registers) !=
            kReadRegisters) {
            state.SkipWithError("modbus_read_registers failed");
            return;
        }
        benchmark::DoNotOptimize(registers);
    }
}

void driverWrite(benchmark::State& state, const Link& link,
                 const std::vector<std::uint16_t>& configuration) {
    const auto driver = connectedDriver(link);
    if (!driver) {
        state.SkipWithError("cannot connect the driver");
        return;
    }
    std::vector<std::uint8_t> bytes;
    for (int k = 0; k < kWrittenRegisters; ++k) { // even bytes low, odd bytes high
        bytes.push_back(static_cast<std::uint8_t>(configuration[k] & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(configuration[k] >> 8));
    }
    const com::SafeArray array = device::byteArray(VT_UI1, device::kConfigurationImageLength);
    device::copyBytes(array, bytes);
    for (auto _ : state) {
        if (FAILED(driver->WriteBlock(device::kConfigurationBlock, 0, device::byValue(array)))) {
            state.SkipWithError("WriteBlock failed");
            return;
        }
    }
}

void plainWrite(benchmark::State& state, const Link& link,
                const std::vector<std::uint16_t>& configuration) {
    const Modbus plain = connectedPlain(link);
    if (!plain) {
        state.SkipWithError("cannot connect libmodbus");
        return;
    }
    for (auto _ : state)
        if (modbus_write_registers(plain.get(), kFirstRegister, kWrittenRegisters,
                                   configuration.data()) != kWrittenRegisters) {
            state.SkipWithError("modbus_write_registers failed");
            return;
        }
}

// Every repetition's time per call, by benchmark name, in the order they ran.
class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            if (run.error_occurred)
                errors[run.run_name.function_name] = run.error_message;
            else
                times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
        }
    }
    std::map<std::string, std::vector<double>> times; // microseconds
    std::map<std::string, std::string> errors;
};

} // namespace

void measureDriverAgainstLibmodbus(int repetitions, Report& report) {
    report.section("Driver against plain libmodbus",
                   "`ReadBlock(1, 0, 130)` and a 128-byte `WriteBlock(1, 0, …)` through the driver "
                   "component, against `modbus_read_registers` of the same 65 registers and "
                   "`modbus_write_registers` of the same 64, on one simulator over TCP and over "
                   "its pseudo-terminal (no line speed: the exchange is all software). Google "
                   "Benchmark runs the repetitions of all eight in random order; each ratio is "
                   "the driver's time per call over libmodbus's in the same repetition round.");
    testing_support::SimulatorProcess module({"--pty", "--tcp", "0"});
    if (!module.ready()) {
        report.add({"driver / libmodbus", std::nullopt, 1.01, "the simulator did not start", ""});
        return;
    }
    const int port = module.tcpPort();
    const std::string pty = module.pty();
    const std::vector<Link> links{
        {"TCP", "tcp:127.0.0.1:" + std::to_string(port),
         [port] { return modbus_new_tcp("127.0.0.1", port); }},
        {"pseudo-terminal", "serialPort:" + pty + "/38400/8/2",
         [pty] { return modbus_new_rtu(pty.c_str(), 38400, 'N', 8, 2); }},
    };
    const std::vector<std::uint16_t> configuration = currentConfiguration(links[0]);
    if (configuration.empty()) {
        report.add({"driver / libmodbus", std::nullopt, 1.01, "the simulator did not answer", ""});
        return;
    }

    benchmark::ClearRegisteredBenchmarks();
    for (const Link& link : links) {
        // Enough calls per repetition that one slow scheduling decision is a small part of it.
        const int calls = link.name == "TCP" ? 200 : 40;
        auto add = [&](const std::string& name, auto function) {
            benchmark::RegisterBenchmark(name.c_str(), function)
                ->Iterations(calls)
                ->Repetitions(repetitions)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        };
        add("read/driver/" + link.name, [&link](benchmark::State& s) { driverRead(s, link); });
        add("read/libmodbus/" + link.name, [&link](benchmark::State& s) { plainRead(s, link); });
        add("write/driver/" + link.name,
            [&link, &configuration](benchmark::State& s) { driverWrite(s, link, configuration); });
        add("write/libmodbus/" + link.name,
            [&link, &configuration](benchmark::State& s) { plainWrite(s, link, configuration); });
    }
    int argc = 2;
    char program[] = "vord-bench";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char* argv[] = {program, interleave, nullptr};
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    for (const Link& link : links) {
        for (const std::string operation : {"read", "write"}) {
            const std::string measure =
                (operation == "read" ? "`ReadBlock(1, 0, 130)`" : "128-byte `WriteBlock`") +
                std::string(" over ") + link.name + ", driver / libmodbus";
            const auto& driverTimes = collector.times[operation + "/driver/" + link.name];
            const auto& plainTimes = collector.times[operation + "/libmodbus/" + link.name];
            if (driverTimes.empty() || plainTimes.empty() ||
                driverTimes.size() != plainTimes.size()) {
                std::string why = collector.errors[operation + "/driver/" + link.name] + " " +
                                  collector.errors[operation + "/libmodbus/" + link.name];
                report.add({measure, std::nullopt, 1.01, "failed: " + why, ""});
                continue;
            }
            std::vector<double> ratios;
            for (std::size_t i = 0; i < driverTimes.size(); ++i)
                ratios.push_back(driverTimes[i] / plainTimes[i]);
            const Spread d = spreadOf(driverTimes), p = spreadOf(plainTimes);
            report.add({measure, spreadOf(ratios), 1.01,
                        "driver " + fixed(d.median, 1) + " µs (" + fixed(d.low, 1) + "–" +
                            fixed(d.high, 1) + "), libmodbus " + fixed(p.median, 1) + " µs (" +
                            fixed(p.low, 1) + "–" + fixed(p.high, 1) + ") a call",
                        link.name == "TCP" ? kTcpMissed : kPtyMissed});
        }
    }
}

} // namespace bench
