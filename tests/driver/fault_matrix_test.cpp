// Every fault the simulator can play, and two that a relay between the driver and the simulator
// plays on RTU, against each of the module's four actions, over RTU (a pseudo-terminal through a
// COMn alias) and TCP, through the real driver. A cell holds when the action either takes the
// module's true answer or fails naming the fault, as its row says, within the answer timeout
// plus the frames' time; the actions that follow return the module's current data, and no write
// is reported done that the module did not carry out.

#include "SimulatorProcess.h"
#include "driver/LinkTrace.h"
#include "driver_test_support.h"
#include "modbus/Frame.h"
#include "serial/PortAliases.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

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
// baud, 8 data bits, 2 stop bits and the line's 1.75 ms frame gap; on TCP a fixed 20 ms.
double boundMilliseconds(Action action, Over over) {
    if (over == Over::Tcp)
        return kTimeout + 20;
    const Frames frames = framesOf(action, over);
    return kTimeout + (frames.request + frames.answer) * 11 * 1000.0 / 38400 + 1.75;
}

using Bytes = std::vector<std::uint8_t>;

// A frame changed after it was sealed gets the CRC that fits it again.
void reseal(Bytes& frame) {
    if (frame.size() < 2)
        return; // no CRC to replace
    frame.resize(frame.size() - 2);
    const std::uint16_t crc = modbus::crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// What a relay sends the driver instead of the module's answer to the faulted request.
using Relayed = std::function<Bytes(const Bytes& answer)>;

struct Fault {
    std::string kind;
    // The simulator's plan for an action over a link (without its @); none for a relayed fault.
    std::function<std::string(Action, Over)> plan;
    // The words the action's failure must hold; none when it takes the module's true answer.
    std::function<std::vector<std::string>(Action, Over)> words;
    Relayed relayed = nullptr;    // RTU only
    std::string tracedOnRtu = {}; // what the link's trace of the action must name on RTU
};

std::vector<std::string> succeeds(Action, Over) {
    return {};
}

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
        // An exact copy changes nothing the module said.
        {"twice", [](Action, Over) { return std::string("twice"); }, succeeds},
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
        {"extra", [](Action, Over) { return std::string("extra"); }, succeeds},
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
        // On a bus another unit's frame is passed over and named; a gateway's answer to this
        // transaction can only be wrong.
        {"unit", [](Action, Over) { return std::string("unit"); },
         [](Action, Over o) {
             return std::vector<std::string>{
                 o == Over::Rtu ? " did not answer within 250 ms; module 2 answered in that time"
                                : " does not fit the request (another unit id)"};
         },
         nullptr, "another unit's frame, passed over"},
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
        // The answer and, in the same breath, another frame of the same unit: one data byte
        // other, its checksum fitting.
        {"second", nullptr,
         [](Action, Over) {
             return std::vector<std::string>{
                 " answered twice with different frames: two modules may share the address, or "
                 "the line echoes"};
         },
         [](const Bytes& answer) {
             Bytes other = answer;
             other[other.size() - 3] ^= 0x01;
             reseal(other);
             Bytes both = answer;
             both.insert(both.end(), other.begin(), other.end());
             return both;
         }},
        // Another unit's whole frame first, then the answer.
        {"aside", nullptr, succeeds,
         [](const Bytes& answer) {
             Bytes other = answer;
             other[0] = static_cast<std::uint8_t>(other[0] + 1);
             reseal(other);
             other.insert(other.end(), answer.begin(), answer.end());
             return other;
         },
         "another unit's frame, passed over"},
    };
    return all;
}

// Between the driver, on a pseudo-terminal of the test's own, and the simulator's: every byte
// goes through unchanged but the answer to request number `at`, which `relayed` replaces.
class Relay {
public:
    Relay(const std::string& modulePty, int at, Relayed relayed)
        : module_(testing_support::RawLink::rtu(modulePty)), at_(at), relayed_(std::move(relayed)) {
        driverSide_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (driverSide_ >= 0 && ::grantpt(driverSide_) == 0 && ::unlockpt(driverSide_) == 0)
            port_ = ::ptsname(driverSide_);
        if (!port_.empty() && module_.open())
            thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (driverSide_ >= 0)
            ::close(driverSide_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The pseudo-terminal the driver opens; empty when the relay could not start.
    const std::string& port() const { return thread_.joinable() ? port_ : empty_; }

private:
    void run() {
        Bytes answers;
        int answered = 0;
        pollfd both[2] = {{driverSide_, POLLIN, 0}, {module_.fd(), POLLIN, 0}};
        while (!stop_) {
            if (::poll(both, 2, 20) <= 0)
                continue;
            std::uint8_t buffer[512];
            if (both[0].revents & POLLIN) {
                const ssize_t n = ::read(driverSide_, buffer, sizeof buffer);
                if (n > 0)
                    module_.send(Bytes(buffer, buffer + n));
            }
            if (both[1].revents & POLLIN) {
                const ssize_t n = ::read(module_.fd(), buffer, sizeof buffer);
                if (n > 0)
                    answers.insert(answers.end(), buffer, buffer + n);
                for (Bytes& frame : frames(answers)) {
                    if (++answered == at_)
                        frame = relayed_(frame);
                    [[maybe_unused]] const auto sent =
                        ::write(driverSide_, frame.data(), frame.size());
                }
            }
            // A driver that hangs up leaves the master with POLLHUP until it opens again.
            if (both[0].revents & POLLHUP)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The whole answer frames at the start of `bytes`, taken out of it.
    static std::vector<Bytes> frames(Bytes& bytes) {
        std::vector<Bytes> whole;
        for (;;) {
            const auto length =
                modbus::frameLength(modbus::Framing::Rtu, modbus::Direction::Answer, bytes);
            if (length.state != modbus::FrameLength::State::Known || bytes.size() < length.bytes)
                return whole;
            whole.emplace_back(bytes.begin(), bytes.begin() + static_cast<long>(length.bytes));
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(length.bytes));
        }
    }

    testing_support::RawLink module_;
    int at_;
    Relayed relayed_;
    int driverSide_ = -1;
    std::string port_, empty_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
                if (over == Over::Rtu || !faults()[fault].relayed)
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
    void SetUp() override {
        driver::setTraceSink([this](std::string_view line) { traced.emplace_back(line); });
    }
    void TearDown() override {
        driver::setTraceSink({});
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    bool tracedSince(std::size_t from, const std::string& words) const {
        return std::any_of(
            traced.begin() + static_cast<long>(from), traced.end(),
            [&](const std::string& line) { return line.find(words) != std::string::npos; });
    }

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

    // Starts the module as it is, with `relayed` playing the answer to its request number `at`
    // through a relay, and connects through the relay.
    void startRelayed(int at, const Relayed& relayed) {
        module = std::make_unique<SimulatorProcess>(std::vector<std::string>{"--pty"});
        ASSERT_TRUE(module->ready()) << module->errors();
        relay = std::make_unique<Relay>(module->announced("pty"), at, relayed);
        ASSERT_FALSE(relay->port().empty());
        ASSERT_EQ(driver.connect("serialPort:" + relay->port() + "/38400/8/2"), "ok");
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
    std::unique_ptr<Relay> relay;
    Driver driver;
    std::vector<std::string> traced; // the driver's trace lines
    std::vector<int> image;          // the configuration's bytes 0 to 127 as read last
};

} // namespace

TEST_P(FaultMatrix, TheActionTakesTheTrueAnswerOrNamesTheFaultAndWhatFollowsIsTheModulesOwnData) {
    const Cell cell = GetParam();
    const Fault& fault = faults()[cell.fault];
    const bool configuration = configurationFamily(cell.action);
    // Requests 1 and 2 set the scene; the fault hits request 3, the action under test.
    const std::string plan = fault.relayed ? "" : fault.plan(cell.action, cell.over) + "@3";
    SCOPED_TRACE(fault.relayed ? "relayed " + fault.kind + " at 3" : "plan " + plan);
    if (fault.relayed)
        ASSERT_NO_FATAL_FAILURE(startRelayed(3, fault.relayed));
    else
        ASSERT_NO_FATAL_FAILURE(start(cell.over, plan));

    std::string failure;
    ASSERT_NE(observe(configuration, failure), -1) << failure; // request 1
    ASSERT_EQ(change(configuration, 1), "ok");                 // request 2

    const std::size_t tracedBefore = traced.size();
    const Clock::time_point started = Clock::now();
    std::string outcome;
    int seen = -1;
    if (isWrite(cell.action))
        outcome = change(configuration, 2);
    else if ((seen = observe(configuration, outcome)) != -1)
        outcome = "ok";
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();

    const std::vector<std::string> words = fault.words(cell.action, cell.over);
    if (words.empty()) {
        EXPECT_EQ(outcome, "ok");
        if (!isWrite(cell.action)) {
            EXPECT_EQ(seen, 1) << "the answer taken is not the module's";
        }
    } else {
        ASSERT_NE(outcome, "ok") << "a faulted answer passed for a good one";
    }
    for (const std::string& w : words)
        EXPECT_NE(outcome.find(w), std::string::npos) << outcome;
    EXPECT_LE(took, boundMilliseconds(cell.action, cell.over) + kMarginMilliseconds) << outcome;
    if (cell.over == Over::Rtu && !fault.tracedOnRtu.empty()) {
        EXPECT_TRUE(tracedSince(tracedBefore, fault.tracedOnRtu));
    }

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
