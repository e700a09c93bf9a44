// The connection forms of a serial device server and a gateway's pause, end to end through
// vordctl -c and a cabinet file's bus: the text with its fields reaches the module as typed, and
// what the module then holds is read through the simulator's own Modbus TCP port.

#include "PrivateRuntimeDirectory.h"
#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using testing_support::PrivateRuntimeDirectory;
using testing_support::readText;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

// Only the first occurrence is replaced. If `from` is missing, a non-fatal failure naming it is
// recorded and the text comes back unchanged, so the later checks fail on their own.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// One simulator answers units 3 and 4 on two ports: an RTU-over-TCP port for the form under test,
// and a Modbus TCP port for checking. Port 0 lets the simulator pick each port, which rtuTcpPort()
// and tcpPort() then give.
struct DeviceServer {
    SimulatorProcess simulator{{"--rtu-tcp", "0", "--tcp", "0", "--address", "3,4"}};
    // This is the form under test: rtutcp with its /gap=10 field, which every command built from
    // it passes on as typed.
    std::string connection() const {
        return "rtutcp:127.0.0.1:" + std::to_string(simulator.rtuTcpPort()) + "/gap=10";
    }
    // The configuration `unit` holds, read over the simulator's Modbus TCP port.
    std::string heldOver(int unit) const {
        // The read goes through the plain TCP port, not the rtutcp form, so what a write left
        // behind is checked apart from the form that wrote it. The output is returned even after a
        // failed status.
        const auto read = runVordctl({"-c", "tcp:127.0.0.1:" + std::to_string(simulator.tcpPort()),
                                      "-a", std::to_string(unit), "read"});
        EXPECT_EQ(read.status, 0) << read.err;
        return read.out;
    }
};

TEST(Forms, VordctlReachesASerialDeviceServerThroughItsGap) {
    PrivateRuntimeDirectory runtime;
    TempDir directory;
    DeviceServer server;
    ASSERT_TRUE(server.simulator.ready()) << server.simulator.errors();
    const std::string file = directory.file("module.conf");
    const auto read = runVordctl({"-c", server.connection(), "-a", "3", "read", "-o", file});
    ASSERT_EQ(read.status, 0) << read.err;
    // The round trip is read unit 3, change comtout from 1000 to 700, then write it back through
    // the same form.
    writeText(file, replaced(readText(file), "comtout = 1000", "comtout = 700"));
    const auto write = runVordctl({"-c", server.connection(), "-a", "3", "write", file});
    EXPECT_EQ(write.status, 0) << write.err;
    // The trailing newline keeps a value such as 7000 from matching.
    EXPECT_NE(server.heldOver(3).find("comtout = 700\n"), std::string::npos);
    // Unit 4's inputs through the same form show that the second address is reached too.
    const auto inputs = runVordctl({"-c", server.connection(), "-a", "4", "inputs"});
    EXPECT_EQ(inputs.status, 0) << inputs.err;
    EXPECT_NE(inputs.out.find("AD11 = 11"), std::string::npos) << inputs.out;
}

TEST(Forms, ACabinetBusBehindASerialDeviceServerIsAuditedAndApplied) {
    PrivateRuntimeDirectory runtime;
    TempDir directory;
    TempDir state;
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    DeviceServer server;
    ASSERT_TRUE(server.simulator.ready()) << server.simulator.errors();
    const std::string base = directory.file("base.conf");
    // The base file is read from unit 4 and also serves as S3's configuration. S3 audits ok, so
    // both units start out holding the same configuration; S4's target differs only in comtout =
    // 600.
    ASSERT_EQ(runVordctl({"-c", server.connection(), "-a", "4", "read", "-o", base}).status, 0);
    writeText(directory.file("target.conf"),
              replaced(readText(base), "comtout = 1000", "comtout = 600"));
    const std::string cabinet = directory.file("cabinet.toml");
    writeText(cabinet, "name = \"server\"\n[buses.s]\nconnection = \"" + server.connection() +
                           "\"\n[[modules]]\ntag = \"S3\"\nbus = \"s\"\naddress = 3\n"
                           "configuration = \"base.conf\"\n[[modules]]\ntag = \"S4\"\nbus = \"s\"\n"
                           "address = 4\nconfiguration = \"target.conf\"\n");
    const auto audit = runVordctl({"audit", cabinet, "--json"});
    EXPECT_EQ(audit.status, 1) << audit.out << audit.err; // S4 differs
    EXPECT_NE(audit.out.find("\"tag\": \"S3\", \"bus\": \"s\", \"address\": 3, \"status\": \"ok\""),
              std::string::npos)
        << audit.out;
    EXPECT_NE(audit.out.find("\"tag\": \"S4\", \"bus\": \"s\", \"address\": 4, \"status\": "
                             "\"differs\""),
              std::string::npos)
        << audit.out;
    // After apply writes S4, unit 4 reads back 600 and a second audit finds nothing differing, so
    // it ends with status 0.
    const auto apply = runVordctl({"apply", cabinet});
    EXPECT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_NE(server.heldOver(4).find("comtout = 600\n"), std::string::npos);
    EXPECT_EQ(runVordctl({"audit", cabinet}).status, 0);
    ::unsetenv("XDG_STATE_HOME");
}

} // namespace
