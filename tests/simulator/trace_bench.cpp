// What --trace costs the simulator's throughput: two simulators, one tracing to a reader that
// keeps up, are read from in turn, round after round, and the median of the rounds' time
// ratios is held against the goal. Run by scripts/bench-trace.sh.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <modbus.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A simulator whose standard output a thread of ours reads and counts, as a terminal or a
// script would take it: the disk's speed is no part of the measure.
struct Simulator {
    pid_t pid = -1;
    int port = -1;
    std::thread reader;
    long lines = 0;
};

void start(Simulator& simulator, const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{VORD_MODULE_SIM, "--tcp", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned =
        ::posix_spawn(&simulator.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return;
    }
    // The start-up lines first, then everything else counted until the simulator ends.
    std::string text;
    char buffer[1 << 16];
    while (text.find("ready\n") == std::string::npos) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            return;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    const auto tcp = text.find("tcp: ");
    if (tcp != std::string::npos)
        simulator.port = std::atoi(text.c_str() + text.find(':', tcp + 5) + 1);
    simulator.reader = std::thread([&simulator, fd = out[0]] {
        char chunk[1 << 16];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
            simulator.lines += std::count(chunk, chunk + n, '\n');
        ::close(fd);
    });
}

void stop(Simulator& simulator) {
    if (simulator.pid > 0) {
        ::kill(simulator.pid, SIGTERM);
        ::waitpid(simulator.pid, nullptr, 0);
    }
    if (simulator.reader.joinable())
        simulator.reader.join();
}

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

modbus_t* connect(int port) {
    modbus_t* client = modbus_new_tcp("127.0.0.1", port);
    if (!client || modbus_set_slave(client, 1) != 0 || modbus_connect(client) != 0) {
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
    Simulator plain;
    start(plain, {});
    // "calibrate" runs both without --trace: the noise floor of this machine.
    const bool calibrate = argc > 3 && std::string(argv[3]) == "calibrate";
    Simulator traced;
    start(traced, calibrate ? std::vector<std::string>{} : std::vector<std::string>{"--trace"});
    if (plain.port < 0 || traced.port < 0) {
        std::fprintf(stderr, "a simulator did not start\n");
        stop(plain);
        stop(traced);
        return 2;
    }
    modbus_t* plainClient = connect(plain.port);
    modbus_t* tracedClient = connect(traced.port);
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
    modbus_close(plainClient);
    modbus_free(plainClient);
    modbus_close(tracedClient);
    modbus_free(tracedClient);
    stop(plain);
    stop(traced);
    const long traceLines = traced.lines;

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
