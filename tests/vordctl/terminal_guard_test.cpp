// Only a serial line is opened as one: a session's terminal, or a pseudo-terminal whose
// publisher has gone, is refused before a byte is written or a setting is touched.

#include "PseudoTerminalPair.h"
#include "SimulatorProcess.h"
#include "VordctlRun.h"
#include "serial/PortAliases.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using testing_support::PseudoTerminalPair;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::TempDir;

namespace {

// Whatever reached the slave's line of `terminal`, waiting a little for it.
std::string received(const PseudoTerminalPair& terminal) {
    std::string bytes;
    pollfd ready{terminal.master(), POLLIN, 0};
    while (::poll(&ready, 1, 200) > 0 && (ready.revents & POLLIN)) {
        char buffer[256];
        const ssize_t n = ::read(terminal.master(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// The slave's line settings, read without making it anyone's controlling terminal.
std::string settingsOf(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios line{};
    EXPECT_EQ(::tcgetattr(fd, &line), 0) << device;
    ::close(fd);
    return std::string(reinterpret_cast<const char*>(&line), sizeof line);
}

// A child in a session of its own whose controlling terminal is `device`, like a shell in a
// terminal window.
class SessionOn {
public:
    explicit SessionOn(const std::string& device) {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const int fd = ::open(device.c_str(), O_RDWR); // a session leader's first terminal
            const char byte = fd >= 0 && ::tcgetsid(fd) == ::getpid() ? 'y' : 'n';
            [[maybe_unused]] const ssize_t n = ::write(ready[1], &byte, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        holds_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
    }
    ~SessionOn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SessionOn(const SessionOn&) = delete;
    SessionOn& operator=(const SessionOn&) = delete;
    bool holds() const { return holds_; }

private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

class TerminalGuard : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
    std::string alias(const std::string& name) const {
        return runtime.path() + "/vord-ports/" + name;
    }

    TempDir runtime;
};

} // namespace

TEST_F(TerminalGuard, ASessionsTerminalBehindALiveAliasIsRefusedUntouched) {
    const PseudoTerminalPair terminal;
    ASSERT_FALSE(terminal.slave().empty());
    const SessionOn shell(terminal.slave());
    ASSERT_TRUE(shell.holds());
    const auto published = serial::publishPortAlias("COM9", terminal.slave());
    ASSERT_TRUE(published) << published.problem();
    const std::string before = settingsOf(terminal.slave());

    for (const char* port : {"COM9", "com9"}) {
        SCOPED_TRACE(port);
        const auto read = runVordctl(
            {"-c", std::string("serialPort:") + port + "/9600/8/1/E", "--timeout", "100", "read"});
        EXPECT_EQ(read.status, 1);
        EXPECT_NE(read.err.find(terminal.slave() + " is the terminal of a session (process "),
                  std::string::npos)
            << read.err;
        EXPECT_EQ(received(terminal), "");
        EXPECT_EQ(settingsOf(terminal.slave()), before);
    }
}

TEST_F(TerminalGuard, AStaleAliasIsRefusedAndRemovedBeforeItsTerminalIsOpened) {
    SimulatorProcess simulator({"--alias", "COM8"}, {"XDG_RUNTIME_DIR=" + runtime.path()});
    ASSERT_TRUE(simulator.ready());
    const std::string published = simulator.announced("pty");
    // While the simulator lives, its alias works.
    EXPECT_EQ(runVordctl({"-c", "serialPort:COM8/38400/8/2", "read"}).status, 0);
    simulator.stop(SIGKILL); // no chance to remove its alias

    // Another program's terminal takes the number: the lowest free one is handed out first.
    std::vector<std::unique_ptr<PseudoTerminalPair>> opened;
    PseudoTerminalPair* other = nullptr;
    while (!other && opened.size() < 256) {
        opened.push_back(std::make_unique<PseudoTerminalPair>());
        if (opened.back()->slave() == published)
            other = opened.back().get();
    }
    ASSERT_NE(other, nullptr) << "no new terminal took " << published;
    const std::string before = settingsOf(published);

    const auto ports = runVordctl({"ports"});
    EXPECT_NE(ports.out.find("  COM8 -> " + published + "  (stale: "), std::string::npos)
        << ports.out;
    const auto read = runVordctl({"-c", "serialPort:COM8/38400/8/2", "read"});
    EXPECT_EQ(read.status, 1);
    EXPECT_NE(read.err.find("COM8 is a stale alias of " + published +
                            ": the program that published that pseudo-terminal has ended"),
              std::string::npos)
        << read.err;
    EXPECT_EQ(received(*other), "");
    EXPECT_EQ(settingsOf(published), before);
    struct stat status {};
    EXPECT_NE(::lstat(alias("COM8").c_str(), &status), 0); // whoever found it removed it
}

TEST_F(TerminalGuard, PortsSaysWhyItPassesOverAnAliasDirectory) {
    ASSERT_EQ(::mkdir((runtime.path() + "/vord-ports").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/dev/ttyUSB0", alias("COM2").c_str()), 0);
    const auto ports = runVordctl({"ports"});
    EXPECT_EQ(ports.status, 0);
    EXPECT_NE(ports.out.find("Port aliases:\n  none used: " + runtime.path() +
                             "/vord-ports is not a private directory of this user\n"),
              std::string::npos)
        << ports.out;
}
