// Two VORD programs at one line, one unit or one cabinet: the real vordctl, twice, against the
// real simulator. One goes ahead; the other names it, ends 1 and sends nothing, as its own
// trace and the simulator's both show. A holder killed lets go.

#include "ChildProcess.h"
#include "ModbusClient.h"
#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using testing_support::Child;
using testing_support::readText;
using testing_support::runToEnd;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::Spawn;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

using namespace std::chrono_literals;

// The unit that only marks "now" in the simulator's trace; no program under test asks it.
constexpr int kMarkerUnit = 4;

// Counts the lines of `text` that hold at least one of `marks`. A line that matches several marks
// still counts once, because `any_of` adds 0 or 1. Empty text gives 0.
std::size_t linesWith(const std::string& text, const std::vector<std::string>& marks) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += std::any_of(marks.begin(), marks.end(),
                         [&](const std::string& m) { return line.find(m) != std::string::npos; });
    return n;
}

// What a vordctl --trace file shows it sent.
std::size_t requestsSentIn(const std::string& traceFile) {
    // A trace file that cannot be opened counts as zero requests sent, so a refused run passes the
    // same check whether or not it left a trace file.
    std::ifstream exists(traceFile);
    return exists ? linesWith(readText(traceFile), {" rtu tx ", " tcp tx "}) : 0;
}

// A negative `waitStatus` is rejected before the wait macros read it. Only a normal exit with
// exactly `status` counts; death by a signal does not.
bool exitedWith(int waitStatus, int status) {
    return waitStatus >= 0 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == status;
}

class Locks : public ::testing::Test {
protected:
    // The simulator answers as units 2, 3 and 4 on a pseudo-terminal and on TCP, and traces every
    // request it receives. Unit 4 is `kMarkerUnit`. The TCP port is given as 0 and read back later
    // through `tcpPort()`. `fault` is appended so a subclass can make the simulator misbehave, as
    // `CabinetLocks` does with late answers.
    explicit Locks(std::vector<std::string> fault = {}) {
        std::vector<std::string> arguments = {"--pty", "--tcp", "0", "--address", "2,3,4",
                                              "--trace"};
        arguments.insert(arguments.end(), fault.begin(), fault.end());
        simulator = std::make_unique<SimulatorProcess>(arguments);
    }
    // The vordctl children inherit this environment, so each test gets runtime and state
    // directories inside its own temporary directory rather than the user's. `runtime` is made
    // with mode 0700 before it is named.
    void SetUp() override {
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_STATE_HOME", directory.file("state").c_str(), 1);
        // An assertion failing in `SetUp` skips the test body, so no case runs against a simulator
        // that never came up.
        ASSERT_TRUE(simulator->ready());
    }
    // Unset so that later tests in the same binary do not inherit paths into a temporary directory
    // that no longer exists.
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("XDG_STATE_HOME");
    }

    // Serial settings 38400/8/2 on the simulator's pseudo-terminal; `tcp()` names the simulator's
    // port on loopback.
    std::string serial() const { return "serialPort:" + simulator->pty() + "/38400/8/2"; }
    std::string tcp() const { return "tcp:127.0.0.1:" + std::to_string(simulator->tcpPort()); }

    // Starts the real executable with `--trace <name>.trace` ahead of the caller's arguments. Its
    // output is read line by line, and its standard error goes to `<name>.err`, so `errors(name)`
    // can show it after the run.
    std::unique_ptr<Child> vordctl(const std::string& name, std::vector<std::string> arguments) {
        Spawn spawn;
        spawn.arguments = {VORDCTL_EXECUTABLE, "--trace", trace(name)};
        spawn.arguments.insert(spawn.arguments.end(), arguments.begin(), arguments.end());
        spawn.readOutput = true;
        spawn.errorsTo = directory.file(name + ".err");
        return std::make_unique<Child>(spawn);
    }
    // Reading the inputs of `unit` until stopped.
    std::unique_ptr<Child> watch(const std::string& name, const std::string& connection, int unit) {
        return vordctl(name, {"-c", connection, "-a", std::to_string(unit), "inputs", "--watch",
                              "200"});
    }
    std::string trace(const std::string& name) const { return directory.file(name + ".trace"); }
    std::string errors(const std::string& name) const {
        return readText(directory.file(name + ".err"));
    }

    // Whether `child` printed a reading (a row that starts with its time), not only the heading.
    static bool readsInputs(Child& child) {
        for (int line = 0; line < 3; ++line) {
            const auto text = child.outputLine(20s);
            if (!text)
                return false;
            if (!text->empty() && std::isdigit(static_cast<unsigned char>(text->front())))
                return true;
        }
        return false;
    }

    // The requests the simulator received since the last call, on either link: a read of the
    // marker unit through the test kit's client marks where "now" is.
    std::size_t requestsReceived() {
        // The marker read is the newest request the simulator receives, so the received lines
        // counted before its own trace line are exactly those that came since the previous call.
        // For example, if a run sent five requests, there are five ` rx ` lines and then the
        // marker line, so the call returns 5. If no line comes within 20 s, the count so far is
        // returned. Each call also adds the write requests it passes to `writes_`.
        const auto client = testing_support::connectTcp(simulator->tcpPort(), kMarkerUnit);
        std::uint16_t value = 0;
        // The marker read must be answered. Without it no marker line would appear, and the loop
        // would wait out its timeout and count too far.
        EXPECT_EQ(modbus_read_registers(client.get(), 1064, 1, &value), 1);
        const std::string marker = "unit " + std::to_string(kMarkerUnit) + ",";
        std::size_t n = 0;
        while (const auto line = simulator->nextLine(20s)) {
            if (line->find(" rx ") == std::string::npos)
                continue;
            if (line->find(marker) != std::string::npos)
                break;
            ++n;
            // Adds 1 for each received line naming a write-multiple-registers request. `writes_`
            // is never reset here; the callers clear it.
            writes_ += line->find("10 write multiple registers") != std::string::npos;
        }
        return n;
    }

    // `directory` is declared before `runtime`, and members are initialised in declaration order,
    // so `runtime` can be built from it.
    TempDir directory;
    const std::string runtime = directory.file("run");
    // Held by pointer because the constructor builds it from arguments that a subclass chooses.
    std::unique_ptr<SimulatorProcess> simulator;
    std::size_t writes_ = 0; // write requests among those received
};

TEST_F(Locks, OfTwoProgramsStartedTogetherOnOneLineOrUnitOneGoesAheadTheOtherSendsNothing) {
    struct Case {
        const char* name;
        bool tcp;
        int first;
        int second;
        bool oneRefused;
    };
    // On a serial line both runs conflict even at different units, and through the gateway only at
    // the same unit. So the fourth case expects both to read, and the others expect one refusal.
    const Case cases[] = {
        {"one serial line, one unit", false, 2, 2, true},
        {"one serial line, two units", false, 2, 3, true},
        {"one unit behind a gateway", true, 2, 2, true},
        {"two units behind one gateway", true, 2, 3, false},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string connection = c.tcp ? tcp() : serial();
        // Called first and its count dropped, so the count at the end of the case covers only this
        // case's two runs.
        requestsReceived();
        // `run` is incremented only in `b`'s name, so each case's pair shares a number: a0 and b0,
        // then a1 and b1.
        const std::string a = "a" + std::to_string(run), b = "b" + std::to_string(run++);
        auto first = watch(a, connection, c.first);
        auto second = watch(b, connection, c.second);
        if (!c.oneRefused) {
            EXPECT_TRUE(readsInputs(*first));
            EXPECT_TRUE(readsInputs(*second));
            continue;
        }
        // Which run wins is not fixed. The first run is asked first. If it printed no reading, the
        // second must have, and `readsInputs` is then asked of it.
        const bool firstWon = readsInputs(*first);
        Child& winner = firstWon ? *first : *second;
        Child& loser = firstWon ? *second : *first;
        if (!firstWon) {
            ASSERT_TRUE(readsInputs(winner)) << errors(a) << errors(b);
        }
        const pid_t holder = winner.pid();
        // The refused run must end by itself with status 1 within 30 s.
        EXPECT_TRUE(exitedWith(loser.finish(0, 30s), 1));
        // The winner is stopped before the counts are compared, so it sends nothing after its
        // trace is read. That lets the requests received and the requests traced match exactly.
        winner.finish(SIGINT);
        const std::string& lost = firstWon ? b : a;
        const std::string said = errors(lost);
        // The refusal names what the loser asked for. Through the gateway this is the loser's
        // module number and the gateway's address; on serial it is the pseudo-terminal's path.
        const std::string held = c.tcp ? "module " + std::to_string(firstWon ? c.second : c.first) +
                                             " on 127.0.0.1:" +
                                             std::to_string(simulator->tcpPort())
                                       : simulator->pty();
        EXPECT_NE(said.find(held + " is in use by vordctl inputs, process " +
                            std::to_string(holder) + "; nothing was sent"),
                  std::string::npos)
            << said;
        EXPECT_EQ(requestsSentIn(trace(lost)), 0u);
        const std::size_t sent = requestsSentIn(trace(firstWon ? a : b));
        EXPECT_GT(sent, 0u);
        // The loser sent nothing, so everything the simulator received since the case began is the
        // winner's traced traffic.
        EXPECT_EQ(requestsReceived(), sent);
    }
}

// SIGKILL gives the holder no chance to clean up. The next `read` must still go ahead, so the lock
// cannot depend on its holder releasing it.
TEST_F(Locks, AHolderKilledLetsTheNextRunGoAhead) {
    for (const bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "TCP" : "serial");
        const std::string connection = overTcp ? tcp() : serial();
        const std::string name = overTcp ? "tcp" : "serial";
        auto holder = watch(name, connection, 2);
        ASSERT_TRUE(readsInputs(*holder)) << errors(name);
        const std::vector<std::string> read = {VORDCTL_EXECUTABLE, "-c", connection, "-a", "2",
                                               "read"};
        // `runToEnd` runs the command without `--trace`, so only its exit status and standard
        // error are checked.
        const auto refused = runToEnd(read);
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_NE(refused.err.find("in use by vordctl inputs, process " +
                                   std::to_string(holder->pid())),
                  std::string::npos)
            << refused.err;
        holder->finish(SIGKILL);
        const auto after = runToEnd(read);
        EXPECT_EQ(after.exitStatus, 0) << after.err;
    }
}

// Every answer late, so that an apply lasts well beyond the delays between the two.
class CabinetLocks : public Locks {
protected:
    // With every answer 300 ms late, an apply outlasts the 0, 150 and 400 ms gaps between the two
    // starts in the test below.
    CabinetLocks() : Locks({"--fault", "late=300"}) {}

    void SetUp() override {
        Locks::SetUp();
        // The base configuration is read once per test from unit 2 over TCP, while the cabinet
        // itself uses the serial line.
        ASSERT_EQ(runVordctl({"-c", tcp(), "-a", "2", "read", "-o", base}).status, 0);
    }
    // A cabinet of units 2 and 3 on the serial line, both given `hi` for AD0.hi.
    void writeCabinet(const std::string& hi) {
        // Needs `base.conf` to hold the line `AD0.hi = 10` exactly. Otherwise the assertion stops
        // the test, and the cabinet is left as the previous call wrote it.
        std::string text = readText(base);
        const std::string from = "\nAD0.hi = 10\n";
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), "\nAD0.hi = " + hi + "\n");
        writeText(directory.file("target.conf"), text);
        // Both modules share one bus, `line-1`, on the serial line, and point at `target.conf` by
        // a relative path next to the cabinet file.
        std::string cabinetText =
            "name = \"locks\"\n[buses.line-1]\nconnection = \"" + serial() + "\"\n";
        for (const int unit : {2, 3})
            cabinetText += "[[modules]]\ntag = \"X" + std::to_string(unit) +
                           "\"\nbus = \"line-1\"\naddress = " + std::to_string(unit) +
                           "\nconfiguration = \"target.conf\"\n";
        writeText(cabinet, cabinetText);
    }
    std::unique_ptr<Child> apply(const std::string& name) {
        return vordctl(name, {"apply", cabinet});
    }

    const std::string base = directory.file("base.conf");
    const std::string cabinet = directory.file("cabinet.toml");
};

TEST_F(CabinetLocks, OfTwoAppliesOfOneCabinetStartedApartOneAppliesTheOtherSendsNothing) {
    int run = 0;
    // Each delay gets its own `AD0.hi` value, 20, 21 and then 22, so every run differs from the
    // value the previous run left.
    for (const auto delay : {0ms, 150ms, 400ms}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " ms apart");
        writeCabinet(std::to_string(20 + run));
        requestsReceived();
        // Cleared after the draining call, so that `writes_` counts only this delay's writes.
        writes_ = 0;
        const std::string a = "apply-a" + std::to_string(run), b = "apply-b" + std::to_string(run);
        ++run;
        auto first = apply(a);
        std::this_thread::sleep_for(delay);
        auto second = apply(b);
        // The pids are taken while both children still run, because the refusal names the winner's
        // pid after both have finished.
        const pid_t pids[] = {first->pid(), second->pid()};
        const int firstStatus = first->finish(0, 60s);
        const int secondStatus = second->finish(0, 60s);
        // The winner is whichever ended with 0. If the first did not, the second must have ended
        // with 0 and the first with 1.
        const bool firstWon = exitedWith(firstStatus, 0);
        EXPECT_TRUE(exitedWith(firstWon ? secondStatus : firstStatus, 1))
            << errors(a) << errors(b);
        EXPECT_TRUE(firstWon || exitedWith(secondStatus, 0)) << errors(a) << errors(b);
        const std::string lost = firstWon ? b : a;
        const std::string said = errors(lost);
        EXPECT_NE(said.find("vordctl apply: the cabinet " + cabinet +
                            " is in use by vordctl apply, process " +
                            std::to_string(pids[firstWon ? 0 : 1]) + "; nothing was sent"),
                  std::string::npos)
            << said;
        EXPECT_EQ(requestsSentIn(trace(lost)), 0u);
        // The simulator's count since the case began must equal the winner's trace, since the
        // loser traced no request.
        EXPECT_EQ(requestsReceived(), requestsSentIn(trace(firstWon ? a : b)));
        EXPECT_EQ(writes_, 2u); // one write a module, by the one that went ahead
    }
}

TEST_F(CabinetLocks, UndoWhileTheApplyRunsIsRefusedAndGoesAheadOnceItEnded) {
    writeCabinet("30");
    auto running = apply("apply");
    std::string journal;
    // Reads the apply's output until a line gives its journal path. The path is everything after
    // the 9 characters of `journal: `. If no such line comes within 30 s, `journal` stays empty
    // and the test stops.
    while (const auto line = running->outputLine(30s))
        if (line->starts_with("journal: ")) {
            journal = line->substr(9);
            break;
        }
    ASSERT_FALSE(journal.empty()) << errors("apply");
    // `undo` is started while the apply is still running, so it must be refused, naming the
    // apply's pid.
    const auto refused = runToEnd({VORDCTL_EXECUTABLE, "undo", journal});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("is in use by vordctl apply, process " +
                               std::to_string(running->pid()) + "; nothing was sent"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(exitedWith(running->finish(0, 60s), 0)) << errors("apply");
    // Once the apply has ended with 0, the same `undo` must succeed. It gets 60 s because every
    // answer is late.
    const auto undone = runToEnd({VORDCTL_EXECUTABLE, "undo", journal}, {}, 60s);
    EXPECT_EQ(undone.exitStatus, 0) << undone.err;
}

} // namespace
