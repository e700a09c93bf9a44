// The real program's command line, run where no display exists: each of these must be answered
// before Qt would look for one (it would abort with SIGABRT there).

#include "ChildProcess.h"
#include "Version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string outStarts; // standard output begins with this ("" when it must be empty)
    std::string err;       // standard error, whole ("" when it must be empty)
};

const std::string kUsage = "Usage: vord [OPTION]...\n";
const std::string kVersion = "vord " + std::string(kVordVersion) + "\n";
const std::string kTry = "\nTry 'vord --help'.\n";

} // namespace

TEST(CommandLine, IsAnsweredWithoutADisplay) {
    const Case cases[] = {
        {{"--help"}, 0, kUsage, ""},
        {{"-h"}, 0, kUsage, ""},
        {{"--version"}, 0, kVersion, ""},
        {{"--version", "--bogus"}, 0, kVersion, ""}, // the first request decides
        {{"-platform", "offscreen", "--help"}, 0, kUsage, ""},
        {{"--bogus"}, 2, "", "vord: unknown option '--bogus'" + kTry},
        {{"--bogus", "--help"}, 2, "", "vord: unknown option '--bogus'" + kTry},
        {{"-x"}, 2, "", "vord: unknown option '-x'" + kTry},
        {{"--help=all"}, 2, "", "vord: option '--help' takes no value" + kTry},
        {{"COM3"}, 2, "", "vord: unexpected argument 'COM3'" + kTry},
        {{"-platform"}, 2, "", "vord: option '-platform' needs a value" + kTry},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.arguments)
            line += " " + a;
        SCOPED_TRACE("vord" + line);
        std::vector<std::string> argv{VORD_EXECUTABLE};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto finished =
            testing_support::runToEnd(argv, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"});
        EXPECT_EQ(finished.signal, 0);
        EXPECT_EQ(finished.exitStatus, c.exitStatus);
        if (c.outStarts.empty())
            EXPECT_EQ(finished.out, "");
        else
            EXPECT_EQ(finished.out.substr(0, c.outStarts.size()), c.outStarts);
        EXPECT_EQ(finished.err, c.err);
    }
}

TEST(CommandLine, HelpNamesEveryOptionItAccepts) {
    const auto finished = testing_support::runToEnd({VORD_EXECUTABLE, "--help"});
    for (const char* option : {"-h, --help", "--version", "-platform NAME", "-display NAME"}) {
        SCOPED_TRACE(option);
        EXPECT_NE(finished.out.find(option), std::string::npos);
    }
}

TEST(CommandLine, WithoutADisplayTheWindowSaysSoInOneLineAndEndsWithStatusOne) {
    // No display at all, and a display named that nobody serves.
    const std::vector<std::vector<std::string>> environments = {
        {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
        {"DISPLAY=:97", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
    };
    for (const auto& environment : environments) {
        SCOPED_TRACE(environment[0]);
        const auto finished = testing_support::runToEnd({VORD_EXECUTABLE}, environment);
        EXPECT_EQ(finished.signal, 0); // no SIGABRT, no core
        EXPECT_EQ(finished.exitStatus, 1);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err, "vord: no display was found; run it without one as 'xvfb-run "
                                "vord', or set DISPLAY to a display you may use\n");
    }
}
