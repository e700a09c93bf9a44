// Every fault the simulator can play, against each of the module's four actions, over RTU (a
// pseudo-terminal through a COMn alias) and TCP, through the real driver. A cell holds when the
// failure names the fault and comes within the answer timeout plus the frames' time, the actions
// that follow return the module's current data, and no write is reported done that the module
// did not carry out.

#include "SimulatorProcess.h"
#include "driver_test_support.h"
#include "serial/PortAliases.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>

using driver_tests::Driver;
using testing_support::SimulatorProcess;

namespace {

using Clock = std::chrono::steady_clock;

constexpr LONG kTimeout = 250; // ms
// What a loaded machine may add to a bound: scheduling, process start-up of nothing here.
constexpr double kMarginMilliseconds = 250;

enum class Over { Rtu, Tcp };
enum class Action { ConfigurationRead, ConfigurationWrite, InputsRead, OutputsSet };

const char* nameOf(Over over) {
    return over == Over::Rtu ? "Rtu" : "Tcp";
}

const char* nameOf(Action action) {
    switch (action) {
    case Action::ConfigurationRead:
        return "ConfigurationRead";
    case Action::ConfigurationWrite:
        return "ConfigurationWrite";
    case Action::InputsRead:
        return "InputsRead";
    case Action::OutputsSet:
        return "OutputsSet";
    }
    return "";
}

bool isWrite(Action action) {
    return action == Action::ConfigurationWrite || action == Action::OutputsSet;
}

// The frames of an action on the wire: request and answer bytes.
struct Frames {
    int request;
    int answer;
};

Frames framesOf(Action action, Over over) {
    const int header = over == Over::Rtu ? 3 : 7; // unit and CRC, or MBAP
    switch (action) {
    case Action::ConfigurationRead: // 65 registers
        return {header + 5, header + 2 + 130};
    case Action::ConfigurationWrite: // 64 registers
        return {header + 6 + 128, header + 5};
    case Action::InputsRead: // 24 registers
        return {header + 5, header + 2 + 48};
    case Action::OutputsSet: // 3 registers
        return {header + 6 + 6, header + 5};
    }
    return {};
}

// The longest wait the link may make for the answer: the timeout plus the frames' time at 38400
// baud, 8 data bits, 2 stop bits and a 5 ms frame gap; on TCP a fixed 20 ms.
double boundMilliseconds(Action action, Over over) {
    if (over == Over::Tcp)
        return kTimeout + 20;
    const Frames frames = framesOf(action, over);
    return kTimeout + (frames.request + frames.answer) * 11 * 1000.0 / 38400 + 5;
}

struct Fault {
    std::string kind;
    // The plan for an action over a link (without its @), and the words its failure must hold.
    std::function<std::string(Action, Over)> plan;
    std::function<std::vector<std::string>(Action, Over)> words;
};

const std::vector<Fault>& faults() {
    static const std::vector<Fault> all = {
        {"silent", [](Action, Over) { return std::string("silent"); },
         [](Action, Over) { return std::vector<std::string>{" did not answer within 250 ms"}; }},
        // Late enough to miss the bound, early enough for the settle time to catch it.
        {"late",
         [](Action a, Over o) {
             return "late=" + std::to_string(std::lround(boundMilliseconds(a, o) + 100));
         },
         [](Action, Over) { return std::vector<std::string>{" did not answer within 250 ms"}; }},
        {"twice", [](Action, Over) { return std::string("twice"); },
         [](Action, Over) {
             return std::vector<std::string>{
                 " does not fit the request (more bytes than its frame holds)"};
         }},
        // TCP carries no checksum: a flipped data byte there is data, so the protocol id is hit.
        {"flip", [](Action, Over o) { return std::string(o == Over::Rtu ? "flip" : "flip=2"); },
         [](Action, Over o) {
             return std::vector<std::string>{
                 o == Over::Rtu ? " arrived with a checksum error"
                                : " does not fit the request (a protocol id other than 0)"};
         }},
        {"truncate", [](Action, Over) { return std::string("truncate=3"); },
         [](Action a, Over o) {
             const int answer = framesOf(a, o).answer;
             return std::vector<std::string>{" answered only " + std::to_string(answer - 3) +
                                             " of " + std::to_string(answer) + " bytes within "};
         }},
        {"extra", [](Action, Over) { return std::string("extra"); },
         [](Action, Over) {
             return std::vector<std::string>{
                 " does not fit the request (more bytes than its frame holds)"};
         }},
        // The whole answer takes about a quarter more than the bound: it cannot be complete in
        // time, and its rest ends well before the next request gives up waiting for quiet.
        {"drip",
         [](Action a, Over o) {
             return "drip=" + std::to_string(static_cast<int>(std::ceil(
                                  1.25 * boundMilliseconds(a, o) / framesOf(a, o).answer)));
         },
         [](Action a, Over o) {
             return std::vector<std::string>{" answered only ",
                                             " of " + std::to_string(framesOf(a, o).answer) +
                                                 " bytes within "};
         }},
        {"unit", [](Action, Over) { return std::string("unit"); },
         [](Action, Over) {
             return std::vector<std::string>{" does not fit the request (another unit id)"};
         }},
        {"function", [](Action, Over) { return std::string("function"); },
         [](Action, Over) {
             return std::vector<std::string>{" does not fit the request (another function code)"};
         }},
        {"exception", [](Action, Over) { return std::string("exception=4"); },
         [](Action, Over) {
             return std::vector<std::string>{
                 " answered with the Modbus exception \"server device failure\""};
         }},
        {"close", [](Action, Over) { return std::string("close"); },
         [](Action, Over o) {
             return std::vector<std::string>{o == Over::Rtu ? " broke (the line hung up)"
                                                            : " broke (the connection was closed)"};
         }},
    };
    return all;
}

struct Cell {
    Over over;
    std::size_t fault; // in faults()
    Action action;
};

void PrintTo(const Cell& cell, std::ostream* out) {
    *out << nameOf(cell.over) << " " << faults()[cell.fault].kind << " " << nameOf(cell.action);
}

std::vector<Cell> everyCell() {
    std::vector<Cell> cells;
    for (const Over over : {Over::Rtu, Over::Tcp})
        for (std::size_t fault = 0; fault < faults().size(); ++fault)
            for (const Action action : {Action::ConfigurationRead, Action::ConfigurationWrite,
                                        Action::InputsRead, Action::OutputsSet})
                cells.push_back({over, fault, action});
    return cells;
}

std::string cellName(const ::testing::TestParamInfo<Cell>& info) {
    return std::string(nameOf(info.param.over)) + "_" + faults()[info.param.fault].kind + "_" +
           nameOf(info.param.action);
}

std::string join(const std::vector<std::string>& arguments) {
    std::string out;
    for (const std::string& a : arguments)
        out += (out.empty() ? "" : " ") + a;
    return out;
}

// A simulated module behind the real driver, and the module's state as a mark: the configuration's
// comtout (2000 + mark) or the outputs (mark, mark + 1, ...), seen through input 0 (1000 × mark).
class FaultMatrix : public ::testing::TestWithParam<Cell> {
protected:
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    // Starts the module with `plan` applied to its request number `at`, and connects.
    void start(Over over, const std::string& plan) {
        std::vector<std::string> arguments{"--fault", plan};
        if (over == Over::Rtu) {
            ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
            arguments.insert(arguments.end(), {"--alias", "COM7"});
        } else {
            arguments.insert(arguments.end(), {"--tcp", "0"});
        }
        module = std::make_unique<SimulatorProcess>(
            arguments, std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path()});
        ASSERT_TRUE(module->ready()) << join(arguments) << ": " << module->errors();
        const std::string text = over == Over::Rtu
                                     ? "serialPort:COM7/38400/8/2"
                                     : "tcp:127.0.0.1:" + std::to_string(module->tcpPort());
        ASSERT_EQ(driver.connect(text), "ok");
        ASSERT_EQ(driver->SetTimeout(kTimeout), S_OK);
    }

    // A replugged adapter is there again only once its alias names the new device; the old one
    // is gone the moment its line hangs up.
    void waitForTheNewTerminal() {
        for (int line = 0; line < 2; ++line)
            if (const auto said = module->nextLine(std::chrono::seconds(5));
                said && said->rfind("alias: ", 0) == 0)
                return;
        FAIL() << "the module did not publish a new terminal";
    }

    bool configurationFamily(Action action) const {
        return action == Action::ConfigurationRead || action == Action::ConfigurationWrite;
    }

    // The module's mark as the driver reads it, or -1 with the failure in `failure`.
    int observe(bool configuration, std::string& failure) {
        if (configuration) {
            const std::vector<int> bytes = driver.read(1, 0, 130, &failure);
            if (bytes.size() != 130)
                return -1;
            image.assign(bytes.begin(), bytes.begin() + 128);
            return (bytes[2] | bytes[3] << 8) - 2000;
        }
        const std::vector<int> bytes = driver.read(2, 0, 48, &failure);
        if (bytes.size() != 48)
            return -1;
        const std::int32_t input0 = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) |
            static_cast<std::uint32_t>(bytes[3]) << 24);
        return input0 / 1000;
    }

    std::string change(bool configuration, int mark) {
        if (configuration) {
            std::vector<int> written = image;
            written[2] = (2000 + mark) & 0xFF;
            written[3] = (2000 + mark) >> 8;
            return driver.write(1, 0, written);
        }
        return driver.write(3, 48, {mark, mark + 1, mark + 2, mark + 3, mark + 4, mark + 5});
    }

    testing_support::TempDir runtime;
    std::unique_ptr<SimulatorProcess> module;
    Driver driver;
    std::vector<int> image; // the configuration's bytes 0 to 127 as read last
};

} // namespace

TEST_P(FaultMatrix, TheFailureNamesTheFaultInTimeAndWhatFollowsIsTheModulesOwnData) {
    const Cell cell = GetParam();
    const Fault& fault = faults()[cell.fault];
    const bool configuration = configurationFamily(cell.action);
    // Requests 1 and 2 set the scene; the fault hits request 3, the action under test.
    const std::string plan = fault.plan(cell.action, cell.over) + "@3";
    SCOPED_TRACE("plan " + plan);
    ASSERT_NO_FATAL_FAILURE(start(cell.over, plan));

    std::string failure;
    ASSERT_NE(observe(configuration, failure), -1) << failure; // request 1
    ASSERT_EQ(change(configuration, 1), "ok");                 // request 2

    const Clock::time_point started = Clock::now();
    std::string outcome;
    if (isWrite(cell.action))
        outcome = change(configuration, 2);
    else if (observe(configuration, outcome) != -1)
        outcome = "ok";
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();

    ASSERT_NE(outcome, "ok") << "a faulted answer passed for a good one";
    for (const std::string& words : fault.words(cell.action, cell.over))
        EXPECT_NE(outcome.find(words), std::string::npos) << outcome;
    EXPECT_LE(took, boundMilliseconds(cell.action, cell.over) + kMarginMilliseconds) << outcome;

    if (cell.over == Over::Rtu && fault.kind == "close")
        waitForTheNewTerminal();

    // The module carried out every request but the one refused with an exception, whatever the
    // answer said; the next read must show that, not an answer left over from the fault.
    const bool carriedOut = isWrite(cell.action) && fault.kind != "exception";
    EXPECT_EQ(observe(configuration, failure), carriedOut ? 2 : 1) << failure;
    EXPECT_EQ(change(configuration, 3), "ok");
    EXPECT_EQ(observe(configuration, failure), 3) << failure;
}

INSTANTIATE_TEST_SUITE_P(EveryFaultEveryAction, FaultMatrix, ::testing::ValuesIn(everyCell()),
                         cellName);

TEST(RestartedModule, TheNextActionFindsItOnAnotherPseudoTerminalWithoutReconnecting) {
    const testing_support::TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + runtime.path()};
    auto first = std::make_unique<SimulatorProcess>(std::vector<std::string>{"--alias", "COM8"},
                                                    environment);
    ASSERT_TRUE(first->ready());
    Driver driver;
    ASSERT_EQ(driver.connect("serialPort:COM8/38400/8/2"), "ok");
    ASSERT_EQ(driver.write(3, 48, {5, 0, 0, 0, 0, 0}), "ok");
    ASSERT_EQ(driver.read(2, 0, 1), std::vector<int>{5000 & 0xFF});

    // The new one starts while the old one still holds its terminal, so it surely gets another.
    SimulatorProcess second({"--alias", "COM8"}, environment);
    ASSERT_TRUE(second.ready());
    ASSERT_NE(second.announced("pty"), first->announced("pty"));
    first->stop(SIGTERM);
    first.reset();

    std::string failure;
    EXPECT_EQ(driver.read(2, 0, 4, &failure), (std::vector<int>{0, 0, 0, 0})) << failure;
    EXPECT_EQ(driver.write(3, 48, {7, 0, 0, 0, 0, 0}), "ok");
    EXPECT_EQ(driver.read(2, 0, 2), (std::vector<int>{7000 & 0xFF, 7000 >> 8}));
    ::unsetenv("XDG_RUNTIME_DIR");
}
