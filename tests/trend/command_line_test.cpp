// The real vord-trend, run where no display exists: what it can answer without a window it
// answers before Qt looks for one, and where it needs a window it says in one line that none
// can be had.

#include "ChildProcess.h"
#include "SimulatorProcess.h"
#include "TempDir.h"
#include "TextFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"};

TEST(TrendCommandLine, AnswersWhatNeedsNoWindowAndSaysWhenADisplayIsMissing) {
    testing_support::TempDir directory;
    const std::string cabinet = directory.file("cabinet.toml");
    testing_support::writeText(cabinet, "name = \"Line 4\"\n"
                                        "[buses.left]\n"
                                        "connection = \"serialPort:COM4/38400/8/2\"\n"
                                        "[[modules]]\n"
                                        "tag = \"X3.4\"\n"
                                        "bus = \"left\"\n"
                                        "address = 2\n"
                                        "configuration = \"x.conf\"\n");
    const std::string noDisplay =
        "vord-trend: no display was found; run it without one as "
        "'xvfb-run vord-trend', or set DISPLAY to a display you may use\n";
    const struct {
        std::vector<std::string> arguments;
        int exitStatus;
        std::string err;
    } cases[] = {
        {{directory.file("missing.toml")},
         1,
         "vord-trend: " + directory.file("missing.toml") +
             ": cannot read: No such file or directory\n"},
        {{cabinet, "X9"},
         2,
         "vord-trend: " + cabinet + " has no module 'X9'; its modules are 'X3.4'\n"},
        {{cabinet, "-c", "tcp:h:502"},
         2,
         "vord-trend: option '-c' cannot go with a cabinet file, which names each module's bus "
         "and address\nTry 'vord-trend --help'.\n"},
        {{cabinet, "X3.4"}, 1, noDisplay},
        {{"-a", "3"}, 1, noDisplay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        std::vector<std::string> argv = {VORD_TREND_EXECUTABLE};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::vector<std::string> environment = kNoDisplay;
        environment.push_back("XDG_RUNTIME_DIR=" + directory.path());
        const auto finished = testing_support::runToEnd(argv, environment);
        EXPECT_EQ(finished.signal, 0); // no SIGABRT, no core
        EXPECT_EQ(finished.exitStatus, c.exitStatus);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err, c.err);
    }
}

// SIGINT and SIGTERM end vord-trend as its window's closing does: the reading stops and the
// driver closes the line, leaving it as it found it, and the status says which signal it was.
TEST(TrendCommandLine, ASignalClosesTheLineAndEndsWithItsStatus) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        testing_support::TempDir directory;
        testing_support::SimulatorProcess simulator({"--pty", "--trace"});
        ASSERT_TRUE(simulator.ready()) << simulator.errors();
        const int line = ::open(simulator.pty().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(line, 0);
        termios before{};
        ASSERT_EQ(::tcgetattr(line, &before), 0);
        ASSERT_NE(::cfgetospeed(&before), B19200); // so that the trend's setting shows

        testing_support::Child trend(testing_support::Spawn{
            {VORD_TREND_EXECUTABLE, "-c", "serialPort:" + simulator.pty() + "/19200/8/2"},
            {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + directory.path()},
            false,
            false,
            {}});
        ASSERT_TRUE(trend.started());
        // A request traced is the line open and read.
        ASSERT_TRUE(simulator.nextLine(std::chrono::seconds(10))) << simulator.errors();
        termios during{};
        ASSERT_EQ(::tcgetattr(line, &during), 0);
        EXPECT_EQ(::cfgetospeed(&during), B19200);

        const int status = trend.finish(signal);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        termios after{};
        ASSERT_EQ(::tcgetattr(line, &after), 0);
        EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        ::close(line);
    }
}

} // namespace
