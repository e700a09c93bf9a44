// A port alias of a pseudo-terminal published by a script as the manual shows, and what is
// said of one whose publisher has gone.

#include "ChildProcess.h"
#include "PseudoTerminalPair.h"
#include "TempDir.h"
#include "serial/PortAliases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The script of "Publishing a port alias" in the protocol document, as a reader copies it.
std::string documentedScript() {
    // The macro names the document; the script is the first sh-fenced block after the section's
    // bold title.
    std::ifstream in(VORD_PROTOCOL_DOCUMENT);
    std::stringstream text;
    text << in.rdbuf();
    const std::string document = text.str();
    const auto section = document.find("**Publishing a port alias.**");
    const auto start = document.find("```sh\n", section);
    // 6 is the length of "```sh\n", so the search for the closing fence starts past the opening
    // one, and the script begins right after it.
    const auto end = document.find("```\n", start + 6);
    // If the section or either fence is missing, the empty text stops the test at its first
    // assertion.
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos)
        return {};
    return document.substr(start + 6, end - start - 6);
}

class PortAliases : public testing::Test {
protected:
    // Each test points XDG_RUNTIME_DIR at its own TempDir, so its vord-ports folder starts empty.
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
    bool exists(const std::string& name) const {
        struct stat status {};
        // lstat looks at the entry itself, so a link counts as present even when its target is
        // gone.
        return ::lstat((runtime.path() + "/vord-ports/" + name).c_str(), &status) == 0;
    }

    testing_support::TempDir runtime;
};

} // namespace

TEST_F(PortAliases, AScriptPublishesAPseudoTerminalAsTheManualShowsUntilItsProgramEnds) {
    const std::string script = documentedScript();
    ASSERT_FALSE(script.empty());
    const testing_support::PseudoTerminalPair terminal;
    ASSERT_TRUE(terminal.open());
    // After the script come its words: publish-alias as $0, then the alias, the terminal and the
    // program to run, which prints ready and then sleeps.
    testing_support::Child publisher(
        testing_support::Spawn{{"/bin/sh", "-c", script, "publish-alias", "COM3", terminal.slave(),
                                "/bin/sh", "-c", "echo ready; exec sleep 600"},
                               {"XDG_RUNTIME_DIR=" + runtime.path()},
                               true,
                               false,
                               {}});
    ASSERT_EQ(publisher.outputLine(std::chrono::seconds(10)), "ready");

    EXPECT_EQ(serial::staleAliasProblem("COM3"), std::nullopt);
    EXPECT_EQ(serial::resolvePortName("COM3"), terminal.slave());

    publisher.finish(SIGKILL); // the lock goes with its last holder, however it ends
    const auto stale = serial::staleAliasProblem("COM3");
    ASSERT_TRUE(stale.has_value());
    std::string lock = "COM3." + terminal.slave() + ".lock";
    // From index 5, past "COM3.", each '/' of the terminal's path becomes '%', so /dev/pts/5 gives
    // COM3.%dev%pts%5.lock.
    std::replace(lock.begin() + 5, lock.end(), '/', '%');
    EXPECT_NE(stale->find("COM3 is a stale alias of " + terminal.slave()), std::string::npos)
        << *stale;
    EXPECT_NE(stale->find("holding a lock on " + lock +
                          " beside the alias for as long as it "
                          "serves (PORT ALIASES in vordctl(1))"),
              std::string::npos)
        << *stale;
    // Once the stale alias has been reported, neither the link nor its lock is left behind.
    EXPECT_FALSE(exists("COM3"));
    EXPECT_FALSE(exists(lock));
}

TEST_F(PortAliases, APlainLinkToAPseudoTerminalIsStaleAndSaysHowToPublishOne) {
    const testing_support::PseudoTerminalPair terminal;
    ASSERT_TRUE(terminal.open());
    // The alias folder must exist before symlink can place COM4 in it.
    ASSERT_TRUE(serial::portAliasDirectory(true));
    ASSERT_EQ(::symlink(terminal.slave().c_str(), (runtime.path() + "/vord-ports/COM4").c_str()),
              0);
    // The lower-case name finds COM4, and a link with no lock beside it counts as stale.
    const auto stale = serial::staleAliasProblem("com4");
    ASSERT_TRUE(stale.has_value());
    EXPECT_NE(stale->find("publishes it by holding a lock on COM4."), std::string::npos) << *stale;
    EXPECT_FALSE(exists("COM4"));
}
