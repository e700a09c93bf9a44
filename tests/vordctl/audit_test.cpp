// vordctl audit and cabinet init against a cabinet of real simulated buses: two pseudo-terminals
// and a gateway, four modules each.

#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using testing_support::readText;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

// Three simulated buses and a scratch directory. Bus a answers at addresses 1 to 4 and bus b at 1,
// 2, 3, 4 and 9, both on pseudo-terminals. Bus c is a TCP gateway started with "--tcp 0" and
// answering at 1 to 4, and its port is read back through tcpPort(). Address 9 on b is absent from
// the cabinet file, so a scanning audit reports it as added.
struct Cabinet {
    Cabinet()
        : a({"--address", "1,2,3,4"}), b({"--address", "1,2,3,4,9"}),
          c({"--tcp", "0", "--address", "1,2,3,4"}) {}
    // Buses a and b are reached through their pseudo-terminals at 38400/8/2; any other letter
    // falls through to the gateway of c.
    std::string connection(char bus) const {
        if (bus == 'a')
            return "serialPort:" + a.pty() + "/38400/8/2";
        if (bus == 'b')
            return "serialPort:" + b.pty() + "/38400/8/2";
        return "tcp:127.0.0.1:" + std::to_string(c.tcpPort());
    }
    // The cabinet file naming every module, each to hold `golden.conf`, and `extra` after them.
    std::string file(const std::string& extra = {}) const {
        std::string text = "name = \"Test cabinet\"\n";
        // Each bus table comes before any module entry, so text passed as extra is appended at the
        // end of the modules array.
        for (const char bus : {'a', 'b', 'c'})
            text +=
                std::string("\n[buses.") + bus + "]\nconnection = \"" + connection(bus) + "\"\n";
        // Twelve entries tagged a1 to c4, each claiming type 18, revision 1 and the same
        // golden.conf.
        for (const char bus : {'a', 'b', 'c'})
            for (int address = 1; address <= 4; ++address)
                text += std::string("\n[[modules]]\ntag = \"") + bus + std::to_string(address) +
                        "\"\nbus = \"" + bus + "\"\naddress = " + std::to_string(address) +
                        "\nconfiguration = \"golden.conf\"\ntype = 18\nrevision = 1\n";
        return text + extra;
    }
    // Declaration order sets construction order, so all three simulators are started before the
    // directory and are destroyed after it.
    SimulatorProcess a, b, c;
    TempDir directory;
};

// golden.conf is read from a1, the default address on bus a. The first audit passes, so every
// simulated module holds that same configuration.
TEST(Audit, TellsEveryModuleOkMissingDifferingAddedOrOutOfRange) {
    Cabinet cabinet;
    ASSERT_TRUE(cabinet.a.ready() && cabinet.b.ready() && cabinet.c.ready());
    const std::string golden = cabinet.directory.file("golden.conf");
    const auto read = runVordctl({"-c", cabinet.connection('a'), "read", "-o", golden});
    ASSERT_EQ(read.status, 0) << read.err;
    const std::string path = cabinet.directory.file("cabinet.toml");
    writeText(path, cabinet.file());

    const auto ok = runVordctl({"audit", path});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    // One header line plus one row for each of the twelve modules in the file gives 13; without
    // --scan, b9 gets no row.
    EXPECT_EQ(std::count(ok.out.begin(), ok.out.end(), '\n'), 13) << ok.out; // a head, 12 rows
    EXPECT_EQ(ok.out.find("differs"), std::string::npos) << ok.out;

    // Two fields of b2 changed, a module that is not there, and outputs that push AD0 out.
    std::string changed = readText(golden);
    // Only b2 is written with the altered copy, so b2 is the only module expected to differ.
    changed = std::regex_replace(changed, std::regex("ansdelay = 0"), "ansdelay = 7");
    changed = std::regex_replace(changed, std::regex("AD3.hi = 10"), "AD3.hi = 12.5");
    const std::string changedFile = cabinet.directory.file("changed.conf");
    writeText(changedFile, changed);
    const auto write = runVordctl({"-c", cabinet.connection('b'), "-a", "2", "write", changedFile});
    ASSERT_EQ(write.status, 0) << write.err;
    // c3 appears twice, as c3 and as "gone-wrong". The audit refuses the file with status 2 before
    // any module is read, and names the file in the error.
    writeText(path, cabinet.file("\n[[modules]]\ntag = \"a5\"\nbus = \"a\"\naddress = 5\n"
                                 "configuration = \"golden.conf\"\n"
                                 "\n[[modules]]\ntag = \"gone-wrong\"\nbus = \"c\"\naddress = 3\n"
                                 "configuration = \"golden.conf\"\n")); // c3 twice: refused
    // a5 is kept for the next audit; bus a has no module at address 5, so it is reported missing.
    const auto twice = runVordctl({"audit", path});
    EXPECT_EQ(twice.status, 2) << twice.err;
    EXPECT_NE(twice.err.find(path), std::string::npos) << twice.err;

    writeText(path, cabinet.file("\n[[modules]]\ntag = \"a5\"\nbus = \"a\"\naddress = 5\n"
                                 "configuration = \"golden.conf\"\n") +
                        "");
    std::string withInputs = readText(path);
    // [^\[]* cannot cross the next table header, so the match stays inside c4's own entry and the
    // two new keys follow its revision line.
    withInputs = std::regex_replace(
        withInputs, std::regex("(tag = \"c4\"[^\\[]*revision = 1\n)"),
        "$1outputs = [5, 0, 0, 0, 0, 0]\ninputs = { AD0 = [3800, 4200], AD1 = [0, 10] }\n");
    writeText(path, withInputs);
    // --scan also sweeps the buses, which brings in b9. The exit status is 1 because at least one
    // row is not ok.
    const auto audit = runVordctl({"audit", path, "--scan", "--json", "--timeout", "20"});
    EXPECT_EQ(audit.status, 1);
    // Finds the row with the given tag and returns its status, or "none" when no row matches. An
    // address of 0 accepts any address, and an empty tag matches only a row whose tag is empty.
    const auto statusOf = [&](const std::string& tag, int address = 0) {
        const std::regex row("\\{\"tag\": \"" + tag + "\", \"bus\": \"\\w\", \"address\": " +
                             (address ? std::to_string(address) : std::string("\\d+")) +
                             ", \"status\": \"([a-z-]+)\"");
        std::smatch m;
        return std::regex_search(audit.out, m, row) ? std::string(m[1]) : std::string("none");
    };
    EXPECT_EQ(statusOf("a1"), "ok") << audit.out;
    EXPECT_EQ(statusOf("b2"), "differs");
    EXPECT_NE(audit.out.find("\"fields\": [{\"name\": \"ansdelay\", \"module\": \"7\", \"file\": "
                             "\"0\"}, {\"name\": \"AD3.hi\", \"module\": \"12.5\", \"file\": "
                             "\"10\"}]"),
              std::string::npos)
        << audit.out;
    EXPECT_EQ(statusOf("a5"), "missing");
    EXPECT_EQ(statusOf("c4"), "inputs-out-of-range");
    // DA0 set to 5 makes AD0 read 5000, above its band of 3800 to 4200; AD1 stays within 0 to 10
    // and is not listed.
    EXPECT_NE(audit.out.find("\"inputs\": [{\"channel\": \"AD0\", \"value\": 5000, \"low\": 3800, "
                             "\"high\": 4200}]"),
              std::string::npos)
        << audit.out;
    EXPECT_EQ(statusOf("", 9), "added");
    EXPECT_NE(audit.out.find("\"cabinet\": \"Test cabinet\""), std::string::npos);
}

// Only bus a's pseudo-terminal and c's gateway are given, so b's modules are not in the plan.
TEST(Audit, CabinetInitWritesAFileThatAuditsOk) {
    Cabinet cabinet;
    ASSERT_TRUE(cabinet.a.ready() && cabinet.b.ready() && cabinet.c.ready());
    const std::string path = cabinet.directory.file("cabinet.toml");
    const auto init =
        runVordctl({"cabinet", "init", "-o", path, cabinet.a.pty(), cabinet.connection('c'),
                    "--units", "1-10", "--answer-delay", "20"});
    ASSERT_EQ(init.status, 0) << init.err;
    // Four modules on a and four on c, all within units 1 to 10, give 8 modules on 2 buses.
    EXPECT_NE(init.out.find("wrote " + path + ": 8 modules on 2 buses"), std::string::npos)
        << init.out;
    // Checks that a configuration file was written under cabinet-configurations in the plan's own
    // directory.
    EXPECT_TRUE(
        std::filesystem::exists(cabinet.directory.file("cabinet-configurations/bus-1.4.conf")));
    const auto audit = runVordctl({"audit", path});
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;

    // A plan already written is never replaced.
    const auto again = runVordctl({"cabinet", "init", "-o", path, cabinet.a.pty()});
    // A second init onto the same path fails with status 1 and an error naming the existing file.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find(path + " exists"), std::string::npos) << again.err;
}

} // namespace
