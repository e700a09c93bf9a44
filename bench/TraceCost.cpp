// What --trace costs the simulator's throughput: two simulators, one tracing to a reader that
// keeps up, are read from in turn, round after round, and the median of the rounds' time
// ratios is held against the goal. Run by scripts/bench-trace.sh.

#include "SimulatorProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::SimulatorProcess;

// A simulator whose standard output a thread of ours reads and counts, as a terminal or a
// script would take it: the disk's speed is no part of the measure.
struct Simulator {
    explicit Simulator(std::vector<std::string> extra)
        : process([&] {
              extra.insert(extra.begin(), {"--tcp", "0"});
              return extra;
          }()) {
        if (process.ready())
            reader = std::thread([this] { lines = process.countLines(); });
    }
    ~Simulator() { finish(); }
    // Stops it; the lines it printed after "ready".
    long finish() {
        process.stop(SIGTERM);
        if (reader.joinable())
            reader.join();
        return lines;
    }
    SimulatorProcess process;
    std::thread reader;
    long lines = 0;
};

// The time of `reads` reads of all of block 1, one after another.
double timeReads(modbus_t* client, int reads) {
    std::uint16_t values[65];
    const auto begin = Clock::now();
    for (int i = 0; i < reads; ++i)
        if (modbus_read_registers(client, 1000, 65, values) != 65) {
            std::fprintf(stderr, "read failed: %s\n", modbus_strerror(errno));
            std::exit(2);
        }
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

testing_support::Modbus connect(int port) {
    auto client = testing_support::connectTcp(port);
    if (!client) {
        std::fprintf(stderr, "cannot connect to port %d\n", port);
        std::exit(2);
    }
    return client;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int reads = argc > 2 ? std::atoi(argv[2]) : 3000;
    const double goal = 1.10;
    auto plain = std::make_unique<Simulator>(std::vector<std::string>{});
    // "calibrate" runs both without --trace: the noise floor of this machine.
    const bool calibrate = argc > 3 && std::string(argv[3]) == "calibrate";
    auto traced = std::make_unique<Simulator>(calibrate ? std::vector<std::string>{}
                                                        : std::vector<std::string>{"--trace"});
    if (!plain->process.ready() || !traced->process.ready()) {
        std::fprintf(stderr, "a simulator did not start\n");
        return 2;
    }
    auto plainOwner = connect(plain->process.tcpPort());
    auto tracedOwner = connect(traced->process.tcpPort());
    modbus_t* plainClient = plainOwner.get();
    modbus_t* tracedClient = tracedOwner.get();
    timeReads(plainClient, reads / 10); // warm both up
    timeReads(tracedClient, reads / 10);

    std::vector<double> ratios, plainRates, tracedRates;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which goes first, so that neither always meets a warmer machine.
        const bool plainFirst = round % 2 == 0;
        const double a = timeReads(plainFirst ? plainClient : tracedClient, reads);
        const double b = timeReads(plainFirst ? tracedClient : plainClient, reads);
        const double plainTime = plainFirst ? a : b;
        const double tracedTime = plainFirst ? b : a;
        ratios.push_back(tracedTime / plainTime);
        plainRates.push_back(reads / plainTime);
        tracedRates.push_back(reads / tracedTime);
    }
    plainOwner.reset();
    tracedOwner.reset();
    plain->finish();
    const long traceLines = traced->finish();

    const double ratio = median(ratios);
    std::printf("reads of 65 registers over TCP, %d rounds of %d each way, side by side\n", rounds,
                reads);
    std::printf("without --trace: median %.0f reads/s\n", median(plainRates));
    std::printf("with --trace:    median %.0f reads/s (%ld lines traced)\n", median(tracedRates),
                traceLines);
    std::printf("time with / without --trace, round by round: median %.3f, min %.3f, max %.3f "
                "(goal: median at most %.2f)\n",
                ratio, *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), goal);
    if (ratio > goal) {
        std::printf("over the goal\n");
        return 1;
    }
    return 0;
}
