// The driver against the module simulator, over TCP and over a pseudo-terminal.

#include "SimulatorProcess.h"
#include "driver_test_support.h"
#include "serial/PortAliases.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sstream>
#include <unistd.h>

using driver_tests::Driver;
using namespace std::string_literals;
using testing_support::SimulatorProcess;

namespace {

// The connection text of the simulator's TCP port on the loopback.
std::string tcpText(const SimulatorProcess& module) {
    return "tcp:127.0.0.1:" + std::to_string(module.tcpPort());
}

// Runs a command and gives its standard output.
std::string run(const std::string& command) {
    // Empty when the command cannot be started, so callers see a missing tool as an output without
    // the expected lines.
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// Each test gets a fresh simulator on a port the system chooses, and a driver already connected to
// it.
class OverTcp : public ::testing::Test {
protected:
    void SetUp() override {
        // Created in `SetUp`, where ASSERT may stop the test, rather than in the constructor.
        module = std::make_unique<SimulatorProcess>(std::vector<std::string>{"--tcp", "0"});
        ASSERT_TRUE(module->ready());
        ASSERT_EQ(driver.connect(tcpText(*module)), "ok");
    }
    std::unique_ptr<SimulatorProcess> module;
    // Declared after `module`, so it is destroyed first and lets go of the link before the
    // simulator stops.
    Driver driver;
};

} // namespace

TEST_F(OverTcp, ReadsTheConfigurationAndDecodesEveryKind) {
    const std::vector<int> block = driver.read(1, 0, 130);
    ASSERT_EQ(block.size(), 130u);
    // Bytes 2 and 3 joined low byte first.
    EXPECT_EQ(block[2] | (block[3] << 8), 1000); // comtout of the factory settings

    auto value = [this](LONG offset, VARTYPE kind) {
        com::Variant v;
        EXPECT_EQ(driver->GetValue(offset, kind, v.put()), S_OK);
        EXPECT_EQ(v.vt, kind);
        return v.llVal; // the whole union, for comparing bit patterns
    };
    // Each check masks away the union bytes beyond the kind's own width.
    EXPECT_EQ(value(2, VT_UI2) & 0xFFFF, 1000);
    EXPECT_EQ(value(2, VT_I2) & 0xFFFF, 1000);
    EXPECT_EQ(value(128, VT_UI1) & 0xFF, block[128]);
    EXPECT_EQ(value(129, VT_I1) & 0xFF, block[129]);
    // Bytes 56 to 59 joined low byte first. The float, unsigned and signed kinds below must all
    // give this same bit pattern.
    const std::uint32_t hi0 =
        static_cast<std::uint32_t>(block[56] | block[57] << 8 | block[58] << 16 | block[59] << 24);
    EXPECT_EQ(value(56, VT_R4) & 0xFFFFFFFF, hi0);
    EXPECT_EQ(value(56, VT_UI4) & 0xFFFFFFFF, hi0);
    EXPECT_EQ(value(56, VT_I4) & 0xFFFFFFFF, hi0);
    com::Variant real;
    ASSERT_EQ(driver->GetValue(56, VT_R4, real.put()), S_OK);
    EXPECT_EQ(real.fltVal, 10.0f); // the factory range ends at 10
    ASSERT_EQ(driver->GetValue(104, VT_UI2, real.put()), S_OK);
    EXPECT_EQ(real.uiVal, 10);           // and the filters are 10
    // Masking with zero makes the comparison always hold. What counts is the call's S_OK and kind,
    // checked inside `value`: bytes 122 to 129 are the last eight of the block.
    EXPECT_EQ(value(122, VT_R8) & 0, 0); // eight bytes fit up to 129
}

TEST_F(OverTcp, OutputsReachTheInputsThroughTheLoopback) {
    EXPECT_EQ(driver.write(3, 48, {127, 0x80, 0xFF, 0, 5, 0xC8}, VT_I1), "ok");
    const std::vector<int> inputs = driver.read(2, 0, 48);
    ASSERT_EQ(inputs.size(), 48u);
    const int outputs[6] = {127, -128, -1, 0, 5, -56};
    for (LONG k = 0; k < 12; ++k) {
        com::Variant v;
        ASSERT_EQ(driver->GetValue(4 * k, VT_I4, v.put()), S_OK);
        EXPECT_EQ(v.lVal, 1000 * outputs[k % 6] + k) << "input " << k;
    }
}

TEST_F(OverTcp, OddOffsetsTouchOnlyTheirOwnBytes) {
    // Bytes 0 to 5 are registers 0 to 2, two bytes each.
    ASSERT_EQ(driver.write(3, 0, {1, 2, 3, 4, 5, 6}), "ok");
    ASSERT_EQ(driver.write(3, 1, {0xA1, 0xA2, 0xA3}), "ok"); // half of register 0 and of 2
    EXPECT_EQ(driver.read(3, 0, 6), (std::vector<int>{1, 0xA1, 0xA2, 0xA3, 5, 6}));
    // A single byte at an odd offset comes back alone.
    EXPECT_EQ(driver.read(3, 3, 1), (std::vector<int>{0xA3}));
    // A one-byte write at an even offset must leave byte 5 as it was.
    ASSERT_EQ(driver.write(3, 4, {0xB4}), "ok");
    EXPECT_EQ(driver.read(3, 1, 5), (std::vector<int>{0xA1, 0xA2, 0xA3, 0xB4, 6}));
    com::Variant v;
    // Bytes 2 and 3, now 0xA2 and 0xA3, joined low byte first, give 0xA3A2.
    EXPECT_EQ(driver->GetValue(2, VT_UI2, v.put()), S_OK); // offsets count from the block
    EXPECT_EQ(v.uiVal, 0xA3A2);
}

TEST_F(OverTcp, FailuresNameTheModuleTheLinkAndWhatHappened) {
    const std::string at = "module 1 on 127.0.0.1:" + std::to_string(module->tcpPort());
    std::string failure;
    // The configuration block has 130 bytes, so 200 runs past it, and the module refuses with an
    // exception.
    EXPECT_TRUE(driver.read(1, 0, 200, &failure).empty());
    EXPECT_EQ(failure, "Reading block 1, bytes 0 to 199: " + at +
                           " answered with the Modbus exception \"illegal data address\"");
    EXPECT_EQ(driver.write(2, 0, {1, 2}),
              "Writing block 2, bytes 0 to 1: " + at +
                  " answered with the Modbus exception \"illegal data address\"");
    // Bytes 128 and 129 can be read but not written, and the module refuses the write.
    EXPECT_EQ(driver.write(1, 128, {1, 2}),
              "Writing block 1, bytes 128 to 129: " + at +
                  " answered with the Modbus exception \"illegal data address\"");
    // A negative offset is refused before anything is sent.
    driver.read(1, -1, 2, &failure);
    EXPECT_EQ(failure, "Reading block 1, bytes -1 to 0: that lies outside the module's registers");

    com::Variant v;
    // Every read so far has failed, so no block is held. The kind prints as its number, 17 for
    // VT_UI1.
    EXPECT_EQ(driver_tests::outcome(driver->GetValue(0, VT_UI1, v.put())),
              "GetValue(0, 17): no block has been read yet");
    driver.read(2, 0, 48);
    EXPECT_EQ(driver_tests::outcome(driver->GetValue(46, VT_I4, v.put())),
              "GetValue(46, 3): the value lies beyond the bytes read (0 to 47)");
    EXPECT_EQ(driver_tests::outcome(driver->GetValue(0, VT_BSTR, v.put())),
              "GetValue(0, 8): the value kind is not one of VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, "
              "VT_UI4, VT_R4, VT_R8");
    EXPECT_EQ(driver->GetValue(0, VT_BSTR, v.put()), E_INVALIDARG);

    VARIANT notAnArray;
    VariantInit(&notAnArray);
    notAnArray.vt = VT_I4;
    // A value that is not an array is refused with a type mismatch before any register is touched.
    EXPECT_EQ(driver->WriteBlock(3, 48, notAnArray), DISP_E_TYPEMISMATCH);
    // Only the prefix is compared: the refusal of two-byte elements is named as a WriteBlock
    // error.
    EXPECT_EQ(driver.write(3, 48, {1, 2}, VT_I2).substr(0, 12), "WriteBlock: ");

    // Another address gets no answer, as on a real bus.
    ASSERT_EQ(driver->SetTimeout(200), S_OK);
    // With the timeout at 200 ms, the refusal below comes quickly.
    ASSERT_EQ(driver->SetAddress(2), S_OK);
    driver.read(1, 0, 130, &failure);
    EXPECT_EQ(failure, "Reading block 1, bytes 0 to 129: module 2 on 127.0.0.1:" +
                           std::to_string(module->tcpPort()) + " did not answer within 200 ms");
    ASSERT_EQ(driver->SetAddress(1), S_OK);
    EXPECT_EQ(driver.read(1, 0, 2).size(), 2u); // and the link still works
}

TEST_F(OverTcp, AFailureWhileAnArrayIsAccessedLeavesItUnlockedAndFreed) {
    const std::string at = "module 1 on 127.0.0.1:" + std::to_string(module->tcpPort());
    const std::string refused = " answered with the Modbus exception \"illegal data address\"";
    // Counts before the loop. Every failing or succeeding call must return both counts to these
    // values.
    const long live = com::liveSafeArrays();
    const long held = com::heldArrayAccesses();
    std::string failure;
    // Each read fails, or succeeds, once its answer's array is made and accessed.
    for (const LONG length : {200, 130}) {
        SCOPED_TRACE("reading " + std::to_string(length) + " bytes");
        driver.read(1, 0, length, &failure);
        EXPECT_EQ(failure,
                  length == 200 ? "Reading block 1, bytes 0 to 199: " + at + refused : "ok");
        EXPECT_EQ(com::heldArrayAccesses(), held);
        EXPECT_EQ(com::liveSafeArrays(), live);
    }
    // The caller's array is accessed from the first register read, which the odd offset needs,
    // to the last register written; the caller frees it once the call is over.
    const struct {
        LONG block;
        LONG offset;
        std::string expected;
    } writes[] = {
        {4, 1, "Writing block 4, bytes 1 to 2: " + at + refused}, // the read before the write
        {2, 0, "Writing block 2, bytes 0 to 1: " + at + refused}, // the write itself
        {3, 48, "ok"},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE("writing block " + std::to_string(w.block));
        EXPECT_EQ(driver.write(w.block, w.offset, {1, 2}), w.expected);
        EXPECT_EQ(com::heldArrayAccesses(), held);
        EXPECT_EQ(com::liveSafeArrays(), live);
    }
}

TEST(DriverSettings, AddressTimeoutAndConnectionTextAreChecked) {
    Driver driver;
    // Address 0 gets its own explanation. Values above 247 get the shorter range message.
    EXPECT_EQ(driver_tests::outcome(driver->SetAddress(0)),
              "Bus address 0: 0 is no module's address: on a serial line it is the broadcast, "
              "which no module answers, and behind a TCP gateway it names the gateway itself; "
              "give the module's own address, 1 to 247");
    EXPECT_EQ(driver_tests::outcome(driver->SetAddress(248)),
              "Bus address 248: a module's address is 1 to 247");
    EXPECT_EQ(driver->SetAddress(247), S_OK);
    EXPECT_EQ(driver_tests::outcome(driver->SetTimeout(0)),
              "Answer timeout 0 ms: it is 1 to 60000 ms");
    LONG timeout = 0;
    EXPECT_EQ(driver->GetTimeout(&timeout), S_OK);
    // The default timeout before any SetTimeout.
    EXPECT_EQ(timeout, 1000);
    EXPECT_EQ(driver->SetTimeout(250), S_OK);
    driver->GetTimeout(&timeout);
    EXPECT_EQ(timeout, 250);

    std::string failure;
    // No connect has been made, so the read names the missing link.
    driver.read(1, 0, 2, &failure);
    EXPECT_EQ(failure,
              "Reading block 1, bytes 0 to 1: no link is set; connect to the module first");
    EXPECT_EQ(driver.connect("COM3"),
              "The connection text \"COM3\" is not understood: it names no known kind of link; "
              "the accepted forms are serialPort:<port>/<baud>/<data bits>/<stop bits>[/<parity "
              "N, E or O>][/rts], tcp:<host>:<port> or rtutcp:<host>:<port>, each optionally "
              "followed by /gap=<ms> and, on serialPort: and rtutcp:, /echo=on, off or auto");
    // Only the part before the first ';' is compared, since the rest lists the machine's devices.
    const std::string missing = driver.connect("serialPort:/dev/vord-no-such-port/9600/8/1");
    EXPECT_EQ(missing.substr(0, missing.find(';')),
              "Cannot open /dev/vord-no-such-port: No such file or directory");
}

TEST(DriverSettings, OpenFailuresSayWhatTheOperatorMeantAndWhatWentWrong) {
    const testing_support::TempDir runtime;
    Driver driver;
    // Not narrowed byte by byte, and not cut at a NUL.
    EXPECT_EQ(driver.connect("tcp:P\u0159\u00edstroj \u010c:502"),
              "The connection text \"tcp:P\u0159\u00edstroj \u010c:502\" is not understood: it "
              "holds characters that no link name has; the accepted forms are "
              "serialPort:<port>/<baud>/<data bits>/<stop bits>[/<parity N, E or O>][/rts], "
              "tcp:<host>:<port> or rtutcp:<host>:<port>, each optionally followed by "
              "/gap=<ms> and, on serialPort: and rtutcp:, /echo=on, off or auto");
    // The `s` suffix keeps the NUL inside the string. The message shows it as U+2400 rather than
    // ending there.
    const std::string nul = driver.connect(u"tcp:a\0b:502"s);
    // The first ':' at or after index 40 ends "is not understood", since the earlier colons all
    // lie within the quoted text.
    EXPECT_EQ(nul.substr(0, nul.find(':', 40)),
              "The connection text \"tcp:a\u2400b:502\" is not understood");
    EXPECT_EQ(driver.connect("tcp:vord-no-such-host.invalid:502"),
              "Cannot open vord-no-such-host.invalid:502: unknown host");
    // Line settings only go to a terminal, whatever path leads to the device.
    EXPECT_EQ(driver.connect("serialPort:/dev/null/9600/8/1"),
              "Cannot open /dev/null: it is not a terminal");
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    // The alias points to a device that opens but is not a terminal. The message names both the
    // alias and its target.
    const auto published = serial::publishPortAlias("COM9", "/dev/null");
    ASSERT_TRUE(published) << published.problem();
    EXPECT_EQ(driver.connect("serialPort:COM9/9600/8/1"),
              "Cannot open COM9 (/dev/null): it is not a terminal");
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(DriverLink, ARefusedConnectionAndABrokenLinkThatIsReopened) {
    int port = 0;
    Driver driver;
    {
        // The simulator lives only in this block, so its TCP port closes once the block ends.
        SimulatorProcess module({"--tcp", "0"});
        ASSERT_TRUE(module.ready());
        port = module.tcpPort();
        ASSERT_EQ(driver.connect(tcpText(module)), "ok");
        ASSERT_EQ(driver.read(3, 48, 6).size(), 6u);
    } // the module goes away
    // The closed connection is seen before the request goes out; opening it again finds nobody
    // listening, and so does the next call.
    for (int call = 0; call < 2; ++call) {
        std::string failure;
        EXPECT_TRUE(driver.read(3, 48, 6, &failure).empty());
        // Both calls try to open the connection again and get the same refusal. The driver keeps
        // trying on each call rather than giving up.
        EXPECT_EQ(failure, "Reading block 3, bytes 48 to 53: cannot open 127.0.0.1:" +
                               std::to_string(port) + ": Connection refused");
    }

    // A new simulator on the same port, so the driver's unchanged connection text reaches it.
    SimulatorProcess again({"--tcp", std::to_string(port)});
    ASSERT_TRUE(again.ready());
    EXPECT_EQ(driver.read(3, 48, 6).size(), 6u); // the next call opens the link again
    // After Close, the next read opens the link itself.
    EXPECT_EQ(driver->Close(), S_OK);
    EXPECT_EQ(driver.read(3, 48, 6).size(), 6u); // and so after Close
}

TEST(DriverLink, OverAPseudoTerminalThroughThePortAlias) {
    const testing_support::TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    {
        // The simulator publishes COM3 in the same runtime directory that the driver reads.
        SimulatorProcess module({"--alias", "COM3"}, {"XDG_RUNTIME_DIR=" + runtime.path()});
        ASSERT_TRUE(module.ready());
        Driver driver;
        ASSERT_EQ(driver.connect("serialPort:COM3/38400/8/2"), "ok");
        EXPECT_EQ(driver.write(3, 48, {1, 2, 3, 4, 5, 6}, VT_I1), "ok");
        const std::vector<int> inputs = driver.read(2, 0, 48);
        ASSERT_EQ(inputs.size(), 48u);
        // Input 7 takes outputs[7 % 6] = 2, so 2007, whose low byte at offset 28 is 215.
        EXPECT_EQ(inputs[4 * 7], (1000 * 2 + 7) & 0xFF); // input 7 follows output 1
        const std::vector<int> configuration = driver.read(1, 0, 130);
        EXPECT_EQ(configuration.size(), 130u);

        ASSERT_EQ(driver->SetTimeout(200), S_OK);
        // No module answers address 9. The message names the alias and the pseudo-terminal it
        // leads to.
        ASSERT_EQ(driver->SetAddress(9), S_OK);
        std::string failure;
        driver.read(1, 0, 2, &failure);
        EXPECT_EQ(failure, "Reading block 1, bytes 0 to 1: module 9 on COM3 (" +
                               module.announced("pty") + ") did not answer within 200 ms");
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(DriverLink, ThroughAHubEndpointWhileAnotherEndpointOnlyListens) {
    const testing_support::TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    {
        // One hub with two aliased endpoints. The driver uses COM4, while the test holds the other
        // device open.
        SimulatorProcess module({"--hub", "1", "--alias", "COM3", "--alias", "COM4"},
                                {"XDG_RUNTIME_DIR=" + runtime.path()});
        ASSERT_TRUE(module.ready()) << module.errors();
        // The other adapter is open and read, as a monitor would hold it.
        const int listener = ::open(module.pty().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(listener, 0);
        Driver driver;
        ASSERT_EQ(driver.connect("serialPort:COM4/38400/8/2"), "ok");
        EXPECT_EQ(driver.write(3, 48, {1, 2, 3, 4, 5, 6}, VT_I1), "ok");
        const std::vector<int> inputs = driver.read(2, 0, 48);
        ASSERT_EQ(inputs.size(), 48u);
        EXPECT_EQ(inputs[4 * 7], (1000 * 2 + 7) & 0xFF); // input 7 follows output 1
        char heard[64];
        // The listening device heard the bus traffic.
        EXPECT_GT(::read(listener, heard, sizeof heard), 0);
        ::close(listener);
        EXPECT_EQ(driver->Close(), S_OK);

        // Counts the writes each part of the simulator made. No status writes happen at all,
        // endpoint 0 wrote nothing, and endpoint 1 wrote some.
        const auto counts = module.stopAndCountWrites(SIGTERM);
        EXPECT_EQ(counts.count("status"), 0u);
        EXPECT_EQ(counts.at("endpoint 0"), 0);
        EXPECT_GT(counts.at("endpoint 1"), 0);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(OverTcp, AnIndependentClientSeesTheSameRegisters) {
    ASSERT_EQ(driver.write(3, 0, {0x11, 0x22, 0x33, 0x44}), "ok");
    const std::string port = std::to_string(module->tcpPort());
    // Holding registers, zero-based, polled once and shown in hex. Block 3 begins at register
    // 3000.
    const std::string poll = "mbpoll -m tcp -p " + port + " -a 1 -0 -1 -t 4:hex ";
    const std::string read = run(poll + "-r 3000 -c 2 127.0.0.1");
    // Bytes 0x11, 0x22 form register 3000 as 0x2211, low byte first.
    EXPECT_NE(read.find("[3000]: \t0x2211"), std::string::npos) << read;
    EXPECT_NE(read.find("[3001]: \t0x4433"), std::string::npos) << read;

    // Register 3024 is block 3 byte 48 (3000 + 48 / 2). 32640 = 0x7F80 and 511 = 0x01FF give bytes
    // 0x80, 0x7F, 0xFF, 0x01.
    run("mbpoll -m tcp -p " + port + " -a 1 -0 -1 -r 3024 127.0.0.1 32640 511");
    EXPECT_EQ(driver.read(3, 48, 4), (std::vector<int>{0x80, 0x7F, 0xFF, 0x01}));
}
