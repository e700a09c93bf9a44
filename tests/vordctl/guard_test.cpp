// vordctl before it sends on a serial line: another master polling it gets no word and the
// command says so with status 1; with nobody polling, or only a late answer on the line, the
// command goes ahead; the window's own mistakes are the command line's, status 2.

#include "PolledLine.h"
#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace std::chrono_literals;
using testing_support::PolledLine;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

// A configuration file read from a module, and a cabinet of one module at `connection` with it.
class ListenFirst : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", directory.path().c_str(), 1);
        ASSERT_TRUE(simulator.ready());
        ASSERT_EQ(runVordctl({"-c", tcp(), "read", "-o", configuration}).status, 0);
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    std::string tcp() const { return "tcp:127.0.0.1:" + std::to_string(simulator.tcpPort()); }
    std::string cabinetAt(const std::string& connection) const {
        const std::string path = directory.file("cabinet.toml");
        writeText(path, "name = \"guarded\"\n[buses.line-1]\nconnection = \"" + connection +
                            "\"\n[[modules]]\ntag = \"X1\"\nbus = \"line-1\"\naddress = 1\n"
                            "configuration = \"" +
                            configuration + "\"\n");
        return path;
    }
    // Each command on `connection`, listening for `window` first.
    std::vector<std::vector<std::string>> commands(const std::string& connection,
                                                   const std::string& window) const {
        return {{"read", "--listen", window, "-c", connection, "-o", directory.file("read.conf")},
                {"inputs", "--listen", window, "-c", connection},
                {"apply", "--listen", window, cabinetAt(connection)}};
    }

    TempDir directory;
    std::string configuration = directory.file("module.conf");
    SimulatorProcess simulator{{"--pty", "--tcp", "0", "--address", "1"}};
};

} // namespace

TEST_F(ListenFirst, ALinePolledByAnotherMasterGetsNothingAndTheCommandSaysWhoPolls) {
    for (std::size_t c = 0; c < commands("", "").size(); ++c) {
        PolledLine line;
        ASSERT_TRUE(line.open());
        const auto arguments = commands(line.connection(), "300")[c];
        SCOPED_TRACE(arguments[0]);
        line.poll({7, 3}, 50ms);
        const auto ran = runVordctl(arguments);
        line.stop();
        EXPECT_EQ(ran.status, 1) << ran.err;
        EXPECT_NE(ran.err.find("another master is polling units 3, 7 on " + line.device() + " ("),
                  std::string::npos)
            << ran.err;
        EXPECT_NE(ran.err.find(" requests in 300 ms); nothing was sent; stop it, or watch the bus "
                               "with 'vordctl listen'"),
                  std::string::npos)
            << ran.err;
        EXPECT_TRUE(line.sent().empty()) << line.sent().size() << " bytes sent";
    }
}

// A master at another setting is heard by its bytes that recur but frame at none: the
// simulator's shared line passes them as a reader at another setting would take them.
TEST_F(ListenFirst, ALinePolledAtAnotherSettingGetsNothingEither) {
    SimulatorProcess bus({"--hub", "1", "--line", "9600/8/1/O", "--address", "3,7", "--poll",
                          "read 2@3,7 every 100ms"});
    ASSERT_TRUE(bus.ready()) << bus.errors();
    const std::string endpoint = bus.announced("endpoint 1");
    for (const auto& arguments : commands("serialPort:" + endpoint + "/38400/8/2", "300")) {
        SCOPED_TRACE(arguments[0]);
        const auto ran = runVordctl(arguments);
        EXPECT_EQ(ran.status, 1) << ran.err;
        EXPECT_NE(ran.err.find("another master is polling " + endpoint +
                               " at another setting than 38400/8/2/N ("),
                  std::string::npos)
            << ran.err;
    }
    EXPECT_EQ(bus.stopAndCountWrites(SIGTERM).at("endpoint 1"), 0);
}

TEST_F(ListenFirst, WithNobodyPollingTheCommandsGoAhead) {
    const std::string connection = "serialPort:" + simulator.pty() + "/38400/8/2";
    for (const auto& arguments : commands(connection, "300")) {
        SCOPED_TRACE(arguments[0]);
        const auto ran = runVordctl(arguments);
        EXPECT_EQ(ran.status, 0) << ran.err;
    }
}

TEST_F(ListenFirst, ALateAnswerInTheWindowIsWaitedOut) {
    PolledLine line;
    ASSERT_TRUE(line.open());
    line.answer(
        modbus::frameAdu(modbus::Framing::Rtu, 2, std::vector<std::uint8_t>{0x03, 0x02, 0, 1}),
        100ms);
    const auto ran = runVordctl({"--listen", "300", "-c", line.connection(), "inputs"});
    line.stop();
    EXPECT_EQ(ran.status, 0) << ran.err;
}

TEST(GuardWindow, ANegativeOrNonNumberWindowIsTheCommandLinesMistake) {
    struct Case {
        std::vector<std::string> arguments;
        const char* environment;
        std::string message;
    };
    const std::string takes = "a whole number of milliseconds from 0 to 60000";
    const Case cases[] = {
        {{"--listen=-5", "read"}, nullptr, "option '--listen' takes " + takes + ", not '-5'"},
        {{"--listen", "soon", "read"},
         nullptr,
         "option '--listen' takes " + takes + ", not 'soon'"},
        {{"read"}, "-5", "VORD_LISTEN holds '-5', not " + takes},
        {{"inputs"}, "1s", "VORD_LISTEN holds '1s', not " + takes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.environment)
            ::setenv("VORD_LISTEN", c.environment, 1);
        const auto ran = runVordctl(c.arguments);
        ::setenv("VORD_LISTEN", "0", 1);
        EXPECT_EQ(ran.status, 2);
        EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    }
}

TEST(GuardWindow, TheOptionOutranksTheEnvironmentAndZeroOpensNothingToListen) {
    ::setenv("VORD_LISTEN", "bogus", 1);
    // With no listening the driver is the first to open the missing line, in its own words.
    const auto ran =
        runVordctl({"--listen", "0", "-c", "serialPort:/dev/no-such-line/38400/8/2", "inputs"});
    ::setenv("VORD_LISTEN", "0", 1);
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("/dev/no-such-line: No such file or directory"), std::string::npos)
        << ran.err;
}
