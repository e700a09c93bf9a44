// The words vordctl leaves a technician with where a sweep found nothing, a tag is not in the
// cabinet or a port does not open.

#include "SimulatorProcess.h"
#include "TempDir.h"
#include "TextFiles.h"
#include "VordctlRun.h"
#include "commission/Sweep.h"
#include "plan/Cabinet.h"
#include "vordctl/Find.h"

#include <gtest/gtest.h>

#include <sstream>

using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

// Each case lists, per bus, whether its link opened, and the expected words tell apart every link
// opened, one or all links unopened, and some unopened; with {true, false, false}, one link opened
// and 2 of 3 did not, so the count and total appear.
TEST(Messages, NothingFoundSaysWhetherAnythingWasAsked) {
    // Every entry becomes one bus on the same port at address 1, with its opened flag taken from
    // the entry and a cannot-open reason only where the entry is false, so nothing but the opened
    // pattern differs between cases.
    const auto snapshot = [](std::vector<bool> opened) {
        commission::Findings::Snapshot s;
        for (const bool o : opened)
            s.buses.push_back({"/dev/ttyUSB0", 1, false, o, o ? "" : "Cannot open ..."});
        return s;
    };
    const std::pair<std::vector<bool>, std::string> cases[] = {
        {{true, true}, "no module answered on any link"},
        {{false},
         "the link could not be opened, so no module was asked; see why above, put that right "
         "and run again"},
        {{false, false},
         "no link could be opened, so no module was asked; see why above, put that right and "
         "run again"},
        {{true, false, false},
         "no module answered on the links that opened; 2 of 3 could not be opened (named above)"},
    };
    for (const auto& [opened, words] : cases) {
        // Failures are labelled with the expected words, so a failing case can be told from the
        // others.
        SCOPED_TRACE(words);
        EXPECT_EQ(vordctl::nothingFoundWords(snapshot(opened)), words);
    }
}

// Only the tag is set; every other field keeps its default, because noModuleMessage is tested here
// only on tags.
plan::CabinetModule moduleTagged(const std::string& tag) {
    plan::CabinetModule module;
    module.tag = tag;
    return module;
}

// Three cabinets are tried in turn: none, three tags, then thirteen.
TEST(Messages, ATagTheCabinetLacksIsNamedWithThoseItHas) {
    plan::Cabinet cabinet;
    cabinet.path = "/site/cabinet.toml";
    // An empty module list gets its own wording instead of an empty list of tags.
    EXPECT_EQ(plan::noModuleMessage(cabinet, "X9"),
              "/site/cabinet.toml has no module 'X9'; it names no module at all");
    for (const char* tag : {"X3.4", "X3.5", "Y1"})
        cabinet.modules.push_back(moduleTagged(tag));
    EXPECT_EQ(plan::noModuleMessage(cabinet, "X9"),
              "/site/cabinet.toml has no module 'X9'; its modules are 'X3.4', 'X3.5', 'Y1'");
    cabinet.modules.clear();
    for (int k = 1; k <= 12; ++k)
        cabinet.modules.push_back(moduleTagged("pump-" + std::to_string(k)));
    cabinet.modules.push_back(moduleTagged("PUMP-7"));
    // With 13 tags only five are named: the two spellings nearest 'pump-77' come first, 'pump-7'
    // before 'PUMP-7', then pump-1, pump-2 and pump-3.
    EXPECT_EQ(plan::noModuleMessage(cabinet, "pump-77"),
              "/site/cabinet.toml has no module 'pump-77'; the nearest of its 13 are 'pump-7', "
              "'PUMP-7', 'pump-1', 'pump-2', 'pump-3'");
}

// The port's own words, without the driver's interface, and audit's status line short with
// what it stands on indented below, broken to fit a terminal.
TEST(Messages, APortThatDoesNotOpenIsNamedAsTheTechnicianGaveIt) {
    const TempDir directory;
    const std::string port = "/dev/vord-no-such-port";
    // The port does not exist, and the settings are given, so find fails on opening and exits with
    // 1.
    const auto find = runVordctl({"find", "-c", port, "--settings", "9600/8/1"});
    EXPECT_EQ(find.status, 1);
    // The error names the port as the technician typed it and carries the system's own reason.
    EXPECT_NE(find.err.find("vordctl find: " + port + ": Cannot open " + port +
                            ": No such file or directory"),
              std::string::npos)
        << find.err;
    EXPECT_NE(find.err.find("vordctl find: the link could not be opened, so no module was asked"),
              std::string::npos)
        << find.err;
    // The no-answer wording belongs to links that opened, so it must not appear here.
    EXPECT_EQ(find.err.find("no module answered"), std::string::npos) << find.err;

    SimulatorProcess module({"--address", "1"}); // only for a configuration file to plan with
    ASSERT_TRUE(module.ready());
    // The module is read over the simulator's pseudo-terminal into golden.conf, which the
    // cabinet's module names as its configuration.
    ASSERT_EQ(runVordctl({"-c", "serialPort:" + module.pty() + "/38400/8/2", "read", "-o",
                          directory.file("golden.conf")})
                  .status,
              0);
    const std::string cabinet = directory.file("cabinet.toml");
    // The cabinet's single bus points at the missing port, so audit cannot open it for X1.
    writeText(cabinet, "name = \"c\"\n[buses.s]\nconnection = \"serialPort:" + port +
                           "/38400/8/2\"\n[[modules]]\ntag = \"X1\"\nbus = \"s\"\naddress = 1\n"
                           "configuration = \"golden.conf\"\n");
    const auto audit = runVordctl({"audit", cabinet});
    EXPECT_EQ(audit.status, 1);
    std::istringstream lines(audit.out);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) {
        // Every line of the table must fit an 80-column terminal.
        EXPECT_LE(line.size(), 80u) << line;
        all.push_back(line);
    }
    ASSERT_GE(all.size(), 3u) << audit.out;
    EXPECT_EQ(all[0], "TAG  BUS  ADDRESS  STATUS");
    EXPECT_EQ(all[1], "X1   s    1        failed");
    // rfind(..., 0) == 0 means the line starts with the text; the reason sits four spaces in,
    // under the row it belongs to.
    EXPECT_EQ(all[2].rfind("    Cannot open " + port + ": No such file or directory", 0), 0u)
        << audit.out;
    for (std::size_t i = 3; i < all.size(); ++i)
        EXPECT_EQ(all[i].rfind("      ", 0), 0u) << "carried on, indented: " << all[i];
    // The driver's interface name must not leak into the output.
    EXPECT_EQ(audit.out.find("SetConnection"), std::string::npos);
}

} // namespace
