// The real vord-trend, run where no display exists: what it can answer without a window it
// answers before Qt looks for one, and where it needs a window it says in one line that none
// can be had.

#include "ChildProcess.h"
#include "TempDir.h"
#include "TextFiles.h"

#include <gtest/gtest.h>

#include <string>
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
        {{cabinet, "X9"}, 2, "vord-trend: " + cabinet + " has no module 'X9'; it has: X3.4\n"},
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

} // namespace
