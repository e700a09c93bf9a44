/*
 * Runs the simulator as a separate process through `SimulatorProcess` and talks Modbus to it with
 * libmodbus over TCP or its pseudo-terminal, checking the served registers, exception answers,
 * unit filtering, answer delay, flash storage, tracing, shutdown and interop with mbpoll.
 * `TcpModule` builds the common setup: it starts the process and connects a client only once the
 * process is ready, and `ASSERT_UP` checks both before a test goes on. `readRegisters`, `errorOf`
 * and `field` turn libmodbus results into plain vectors, error codes and decoded configuration
 * values. Register words carry bytes low byte first, and 32-bit inputs take two registers with the
 * low word first.
 */
#include "SimulatorProcess.h"
#include "Version.h"
#include "device/ConfigurationImage.h"
#include "modbus/RegisterMap.h"
#include "simulator/FlashFile.h"

#include <bit>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::Modbus;
using testing_support::SimulatorProcess;

namespace {

// A negative status, as a failed wait or `pclose` gives, counts as unclean, and so does death by a
// signal; only a normal exit with code 0 passes.
bool exitedCleanly(int status) {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Any failed or short read gives an empty vector, so callers compare sizes or whole vectors, and
// errno still holds libmodbus's reason for the failure message.
std::vector<std::uint16_t> readRegisters(modbus_t* client, int first, int count) {
    std::vector<std::uint16_t> values(static_cast<std::size_t>(count));
    if (modbus_read_registers(client, first, count, values.data()) != count)
        return {};
    return values;
}

// The error a request ended with: 0 when it was answered.
int errorOf(int rc) {
    // libmodbus sets errno to `MODBUS_ENOBASE` plus the exception code for an exception answer, so
    // results compare directly with `EMBXILADD` and similar codes.
    return rc < 0 ? errno : 0;
}

// Repeated per-channel fields share one name, so `channel` counts down across matches only and
// picks the k-th of them. The value is read little-endian over `width` bytes: bytes {0xE8, 0x03}
// give 1000. An unknown name records a test failure and yields 0.
std::uint32_t field(const std::vector<std::uint8_t>& bytes, std::string_view name, int channel) {
    for (const auto& f : device::configurationFields()) {
        if (f.field != name || channel-- > 0)
            continue;
        std::uint32_t value = 0;
        for (int i = 0; i < f.width; ++i)
            value |= std::uint32_t{bytes.at(f.offset + i)} << (8 * i);
        return value;
    }
    ADD_FAILURE() << "no field " << name;
    return 0;
}

// Starts with `--tcp 0` and connects a client to unit 1.
struct TcpModule {
    // `--tcp 0` goes in front of the caller's arguments so the process picks a free port, which
    // `tcpPort` reads back. `process` is declared before `client`, so it is constructed first; the
    // client connects only when the process is ready and is otherwise null.
    explicit TcpModule(std::vector<std::string> arguments = {})
        : process([&] {
              arguments.insert(arguments.begin(), {"--tcp", "0"});
              return arguments;
          }()),
          client(process.ready() ? testing_support::connectTcp(process.tcpPort()) : nullptr) {}
    SimulatorProcess process;
    Modbus client;
};

// This is a macro rather than a function because gtest's `ASSERT_` must return from the test body
// itself. The process errors are shown when startup fails, and errno when the connection fails.
#define ASSERT_UP(module)                                                                          \
    ASSERT_TRUE((module).process.ready()) << (module).process.errors();                            \
    ASSERT_TRUE((module).client) << modbus_strerror(errno)

} // namespace

TEST(SimulatorProcess, ServesFactoryDefaultsAndTheLoopbackWiringOverTcp) {
    TcpModule module;
    ASSERT_UP(module);
    EXPECT_EQ(module.process.announced("tcp"),
              "127.0.0.1:" + std::to_string(module.process.tcpPort()));

    // 65 registers hold the 130-byte configuration image; byte 2k is the low byte of register
    // 1000+k.
    const auto registers = readRegisters(module.client.get(), 1000, 65);
    ASSERT_EQ(registers.size(), 65u) << modbus_strerror(errno);
    const auto bytes = modbus::bytesFromRegisters(registers, 0, 130);
    EXPECT_EQ(field(bytes, "ansdelay", 0), 0u);
    EXPECT_EQ(field(bytes, "comspeed", 0), 4u);
    EXPECT_EQ(field(bytes, "comtout", 0), 1000u);
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(std::bit_cast<float>(field(bytes, "lo", k)), 0.0f) << k;
        EXPECT_EQ(std::bit_cast<float>(field(bytes, "hi", k)), 10.0f) << k;
        EXPECT_EQ(field(bytes, "tflt", k), 10u) << k;
    }
    // Byte 128 is the low half (0x12) and byte 129 the high half (0x01).
    EXPECT_EQ(registers[64], 0x0112); // identification, bytes 128 and 129

    // Block 3 is 27 registers that start at zero; registers 3024 to 3026 carry six signed output
    // bytes, low byte first.
    EXPECT_EQ(readRegisters(module.client.get(), 3000, 27), std::vector<std::uint16_t>(27, 0));
    const std::uint16_t outputs[3] = {0x02FE, 0x7F80, 0x0100}; // -2, 2, -128, 127, 0, 1
    ASSERT_EQ(modbus_write_registers(module.client.get(), 3024, 3, outputs), 3);
    const auto inputs = readRegisters(module.client.get(), 2000, 24);
    ASSERT_EQ(inputs.size(), 24u);
    // These values follow input k = 1000 × output (k mod 6) + k, so input 2 = 1000 × (−128) + 2 =
    // −127998 and input 6 = 1000 × (−2) + 6 = −1994.
    const std::int32_t expected[12] = {-2000, 2001, -127998, 127003, 4,  1005,
                                       -1994, 2007, -127992, 127009, 10, 1011};
    // The low word comes first; the cast to a signed type restores negative inputs.
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(static_cast<std::int32_t>(inputs[2 * k] | std::uint32_t{inputs[2 * k + 1]} << 16),
                  expected[k])
            << "input " << k;
}

TEST(SimulatorProcess, AnswersExceptionsAndStaysUsable) {
    TcpModule module;
    ASSERT_UP(module);
    modbus_t* c = module.client.get();
    std::uint16_t buffer[16] = {};
    const std::uint16_t four[4] = {1, 2, 3, 4};
    // This sends function 03 for unit 1 with a quantity of zero as a raw frame. It decodes the
    // answer by hand and maps an exception to errno the same way libmodbus does, so it fits the
    // table.
    const auto readNothing = [c] {
        // libmodbus will not send this itself.
        const std::uint8_t request[] = {1, 0x03, 0x07, 0xD0, 0x00, 0x00};
        std::uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
        if (modbus_send_raw_request(c, request, sizeof request) < 0 ||
            modbus_receive_confirmation(c, answer) < 0)
            return -1;
        // The 7-byte MBAP header precedes the function code; a set high bit marks an exception,
        // and the next byte is the exception code.
        constexpr int kPdu = 7; // after the MBAP header
        if (!(answer[kPdu] & 0x80))
            return 0;
        errno = MODBUS_ENOBASE + answer[kPdu + 1];
        return -1;
    };
    // Each case expects a final errno, with 0 for an answered request. They run in order, so the
    // last write is the one checked below.
    const struct {
        const char* name;
        std::function<int()> send;
        int error;
    } cases[] = {
        {"read past block 1", [&] { return modbus_read_registers(c, 1060, 10, buffer); },
         EMBXILADD},
        {"read between blocks", [&] { return modbus_read_registers(c, 1500, 1, buffer); },
         EMBXILADD},
        {"write block 2", [&] { return modbus_write_register(c, 2000, 1); }, EMBXILADD},
        {"write register 1064", [&] { return modbus_write_register(c, 1064, 1); }, EMBXILADD},
        {"write up to 1064", [&] { return modbus_write_registers(c, 1061, 4, four); }, EMBXILADD},
        {"write past block 3", [&] { return modbus_write_registers(c, 3024, 4, four); }, EMBXILADD},
        {"input registers", [&] { return modbus_read_input_registers(c, 2000, 2, buffer); },
         EMBXILFUN},
        {"read of nothing", readNothing, EMBXILVAL},
        {"last writable register", [&] { return modbus_write_register(c, 1063, 0x0102); }, 0},
    };
    // Block 1 spans 1000 to 1064, so 1060 + 10 overruns it. Block 3's writable part ends at 3026,
    // so 3024 + 4 overruns. Register 1064 is readable but refused for writing.
    for (const auto& r : cases) {
        const int error = errorOf(r.send());
        EXPECT_EQ(error, r.error) << r.name << ": " << modbus_strerror(error);
    }
    // Register 1064 still reads 0x0112, so the refused writes that reached it left it unchanged.
    EXPECT_EQ(readRegisters(c, 1063, 2), (std::vector<std::uint16_t>{0x0102, 0x0112}));
}

TEST(SimulatorProcess, AnswersOnlyItsOwnUnitId) {
    TcpModule module({"--address", "5"});
    ASSERT_UP(module);
    modbus_t* c = module.client.get();
    // The timeout is cut to 150 ms so the three unanswered requests do not stall the test.
    modbus_set_response_timeout(c, 0, 150000);
    std::uint16_t value = 0;
    // No unit other than 5 gets an answer; unit 0 does not either.
    for (const int unit : {1, 0, 6}) {
        modbus_set_slave(c, unit);
        EXPECT_EQ(errorOf(modbus_read_registers(c, 1001, 1, &value)), ETIMEDOUT) << unit;
    }
    modbus_set_slave(c, 5);
    ASSERT_EQ(modbus_read_registers(c, 1001, 1, &value), 1) << modbus_strerror(errno);
    // Register 1001 holds the factory `comtout` of 1000.
    EXPECT_EQ(value, 1000);
}

TEST(SimulatorProcess, ServesSeveralClientsAtOnce) {
    TcpModule module;
    ASSERT_UP(module);
    const auto other = testing_support::connectTcp(module.process.tcpPort());
    ASSERT_TRUE(other);
    for (int round = 1; round <= 3; ++round) {
        // Under the loopback rule, output 0 = round gives input 0 = 1000 × round. The input is
        // written through one client and read through the other.
        const auto level = static_cast<std::uint16_t>(round); // output 0
        ASSERT_EQ(modbus_write_register(module.client.get(), 3024, level), 1);
        const auto inputs = readRegisters(other.get(), 2000, 2);
        ASSERT_EQ(inputs.size(), 2u) << modbus_strerror(errno);
        EXPECT_EQ(inputs[0], 1000 * round);
    }
}

TEST(SimulatorProcess, DelaysEveryAnswerByAnsdelay) {
    TcpModule module;
    ASSERT_UP(module);
    modbus_t* c = module.client.get();
    const auto timed = [c] {
        const auto start = std::chrono::steady_clock::now();
        std::uint16_t value = 0;
        EXPECT_EQ(modbus_read_registers(c, 1000, 1, &value), 1);
        return std::chrono::steady_clock::now() - start;
    };
    // Register 1000 carries `ansdelay` in its low byte and `comspeed` in its high byte. Writing
    // 0x0400 later sets the delay back to 0 and keeps speed 4.
    ASSERT_EQ(modbus_write_register(c, 1000, 0x0478), 1); // ansdelay 120, comspeed 4
    EXPECT_GE(timed(), std::chrono::milliseconds(120));
    ASSERT_EQ(modbus_write_register(c, 1000, 0x0400), 1);
    // The 100 ms bound sits below 120 ms, which leaves slack for scheduling.
    EXPECT_LT(timed(), std::chrono::milliseconds(100));
}

TEST(SimulatorProcess, KeepsTheConfigurationOnlyWhenAskedAndAcrossARestart) {
    testing_support::TempDir dir;
    const std::string flash = dir.file("flash.bin");
    // A single-register write is expected to change only memory. Writing registers 1002 and 1003
    // with these characters is what makes the process store the image, and they read back as 0
    // afterwards.
    const std::uint16_t store[4] = {0x0400, 500, 'F' | 'L' << 8, 'S' | 'H' << 8};
    {
        TcpModule module({"--flash", flash});
        ASSERT_UP(module);
        ASSERT_EQ(modbus_write_register(module.client.get(), 1001, 700), 1);
        EXPECT_FALSE(std::filesystem::exists(flash));
        ASSERT_EQ(modbus_write_registers(module.client.get(), 1000, 4, store), 4);
        EXPECT_EQ(std::filesystem::file_size(flash), simulator::kFlashFileSize);
        EXPECT_EQ(readRegisters(module.client.get(), 1001, 3),
                  (std::vector<std::uint16_t>{500, 0, 0}));
        // This value comes after the store, so the restart expects 500, not 800.
        ASSERT_EQ(modbus_write_register(module.client.get(), 1001, 800), 1); // not stored
        EXPECT_TRUE(exitedCleanly(module.process.stop(SIGTERM)));
    }
    TcpModule restarted({"--flash", flash});
    ASSERT_UP(restarted);
    EXPECT_EQ(readRegisters(restarted.client.get(), 1000, 4),
              (std::vector<std::uint16_t>{0x0400, 500, 0, 0}));
    // An empty error output shows the stored file loaded without complaint.
    EXPECT_EQ(restarted.process.errors(), "");
}

TEST(SimulatorProcess, CreatesItsXdgStateDirectoryButNoOtherMissingDirectory) {
    testing_support::TempDir home;
    struct Case {
        std::vector<std::string> environment;
        std::string flash;
        bool starts;
    };
    // The first two cases expect the state directory under HOME or XDG_STATE_HOME to be created.
    // The third expects startup to fail for a flash path whose directory is missing, leaving that
    // directory absent.
    const Case cases[] = {
        {{"HOME=" + home.path(), "XDG_STATE_HOME"},
         home.file(".local/state/vord/module-flash.bin"),
         true},
        {{"HOME=" + home.path(), "XDG_STATE_HOME=" + home.file("state")},
         home.file("state/vord/module-flash.bin"),
         true},
        {{"HOME=" + home.path(), "XDG_STATE_HOME"}, home.file("elsewhere/vord/flash.bin"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flash);
        SimulatorProcess process({"--tcp", "0", "--flash", c.flash}, c.environment);
        EXPECT_EQ(process.ready(), c.starts) << process.errors();
        // The directory is everything before the last slash of the flash path.
        const std::string directory = c.flash.substr(0, c.flash.rfind('/'));
        struct stat status {};
        EXPECT_EQ(::stat(directory.c_str(), &status) == 0, c.starts);
        if (c.starts) {
            // Masking with 07777 also catches setuid, setgid and sticky bits, not only permission
            // bits.
            EXPECT_EQ(status.st_mode & 07777, 0700u); // private, as the XDG rules ask
        }
    }
}

TEST(SimulatorProcess, IgnoresADamagedFlashFile) {
    testing_support::TempDir dir;
    const std::string flash = dir.file("flash.bin");
    device::ConfigurationImage image{};
    // `comtout` 500 is stored little-endian in bytes 2 and 3 (0x01F4).
    image[2] = 0xF4; // comtout 500
    image[3] = 0x01;
    auto contents = simulator::encodeFlash(image);
    // One bit is flipped inside the encoded contents, so the stored checksum no longer matches.
    contents[8 + 60] ^= 0x10;
    std::ofstream(flash, std::ios::binary)
        .write(reinterpret_cast<const char*>(contents.data()), static_cast<long>(contents.size()));

    TcpModule module({"--flash", flash});
    ASSERT_UP(module);
    EXPECT_NE(module.process.errors().find("checksum"), std::string::npos)
        << module.process.errors();
    // The process is expected to start, report the checksum, and serve factory defaults instead of
    // the 500.
    EXPECT_EQ(readRegisters(module.client.get(), 1000, 2),
              (std::vector<std::uint16_t>{0x0400, 1000}));
}

TEST(SimulatorProcess, TracesEachRequestAndAnswer) {
    TcpModule module({"--trace"});
    ASSERT_UP(module);
    std::uint16_t buffer[10];
    ASSERT_EQ(modbus_read_registers(module.client.get(), 1000, 2, buffer), 2);
    ASSERT_EQ(modbus_read_registers(module.client.get(), 1060, 10, buffer), -1);
    std::vector<std::string> lines;
    // Each request gives one rx and one tx line; each line must arrive within 2 s.
    while (lines.size() < 4) {
        const auto line = module.process.nextLine(std::chrono::seconds(2));
        ASSERT_TRUE(line) << "trace lines so far: " << testing::PrintToString(lines);
        lines.push_back(*line);
    }
    // The trace gives offsets and lengths in bytes. Address 0x03E8 (1000) with 2 registers is
    // block 1, offset 0, length 4. The second request, at 1060 for 10 registers, is offset 120 and
    // length 20.
    EXPECT_NE(lines[0].find(" tcp rx 00 01 00 00 00 06 01 03 03 E8 00 02 | unit 1, 03 read "
                            "holding registers, block 1, offset 0, length 4"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" tcp tx 00 01 00 00 00 07 01 03 04 04 00 03 E8 | "), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find(" tcp rx 00 02 "), std::string::npos) << lines[2];
    // 0x83 is function 03 with the exception bit set, and 02 is the exception code.
    EXPECT_NE(lines[3].find(" 01 83 02 | unit 1, 03 read holding registers, block 1, offset "
                            "120, length 20, exception 2 illegal data address"),
              std::string::npos)
        << lines[3];
}

TEST(SimulatorProcess, ServesRtuOnThePseudoTerminalUnderItsAlias) {
    testing_support::TempDir runtime;
    SimulatorProcess process({"--alias", "COM7"}, {"XDG_RUNTIME_DIR=" + runtime.path()});
    ASSERT_TRUE(process.ready()) << process.errors();
    const std::string pty = process.announced("pty");
    const std::string alias = process.announced("alias");
    // No `--tcp` was given, so no TCP address is announced.
    EXPECT_EQ(process.announced("tcp"), "");
    ASSERT_EQ(alias, runtime.path() + "/vord-ports/COM7");
    EXPECT_EQ(std::filesystem::read_symlink(alias), pty);

    const auto client = testing_support::connectRtu(pty);
    ASSERT_TRUE(client) << pty << ": " << modbus_strerror(errno);
    // Register 3025 holds output 2 in its low byte, so input 2 = 1000 × (−1) + 2 = −998, read from
    // registers 2004 and 2005.
    ASSERT_EQ(modbus_write_register(client.get(), 3025, 0x00FF), 1); // outputs 2 = -1, 3 = 0
    const auto inputs = readRegisters(client.get(), 2004, 2);        // input 2
    ASSERT_EQ(inputs.size(), 2u) << modbus_strerror(errno);
    EXPECT_EQ(static_cast<std::int32_t>(inputs[0] | std::uint32_t{inputs[1]} << 16), -998);
    EXPECT_EQ(errorOf(modbus_write_register(client.get(), 2000, 1)), EMBXILADD);

    modbus_set_response_timeout(client.get(), 0, 150000);
    modbus_set_slave(client.get(), 2);
    std::uint16_t value = 0;
    EXPECT_EQ(errorOf(modbus_read_registers(client.get(), 1001, 1, &value)), ETIMEDOUT);
    // A broadcast write is taken, unanswered (whether the client waits depends on its version).
    modbus_set_slave(client.get(), 0);
    // The return value is ignored; reading 3024 back as unit 1 shows the write was applied.
    modbus_write_register(client.get(), 3024, 0x0005);
    modbus_set_slave(client.get(), 1);
    ASSERT_EQ(modbus_read_registers(client.get(), 3024, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 0x0005);

    EXPECT_TRUE(exitedCleanly(process.stop(SIGTERM)));
    // A clean stop is expected to remove the alias link.
    EXPECT_FALSE(std::filesystem::is_symlink(alias));
}

TEST(SimulatorProcess, EndsCleanlyOnSigintAndSigterm) {
    // Each signal gets a fresh process with both transports. A client is left connected to show
    // that shutdown does not wait on it.
    for (const int signal : {SIGINT, SIGTERM}) {
        SimulatorProcess process({"--pty", "--tcp", "0"});
        ASSERT_TRUE(process.ready()) << process.errors();
        const auto client =
            testing_support::connectTcp(process.tcpPort()); // a client still connected
        ASSERT_TRUE(client);
        EXPECT_TRUE(exitedCleanly(process.stop(signal))) << strsignal(signal);
    }
}

TEST(SimulatorProcess, MbpollReadsWhatLibmodbusReads) {
    constexpr const char* kMbpoll = "/usr/bin/mbpoll";
    if (::access(kMbpoll, X_OK) != 0)
        GTEST_SKIP() << kMbpoll << " is not installed";
    TcpModule module;
    ASSERT_UP(module);
    const std::uint16_t values[4] = {0x0403, 0x1234, 0xBEEF, 0x00A5};
    ASSERT_EQ(modbus_write_registers(module.client.get(), 1000, 4, values), 4);
    // The expected values come from a libmodbus read rather than from `values`, because written
    // registers need not read back unchanged.
    const auto expected = readRegisters(module.client.get(), 1000, 4);
    ASSERT_EQ(expected.size(), 4u);

    // Stderr is merged into the pipe, so failures show in `output`. Only lines shaped like
    // "[reference]: 0xvalue" are counted.
    const std::string command = std::string(kMbpoll) + " -m tcp -p " +
                                std::to_string(module.process.tcpPort()) +
                                " -a 1 -0 -r 1000 -c 4 -1 -t 4:hex -o 2 127.0.0.1 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::map<int, unsigned> seen;
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        output += line;
        int reference = 0;
        unsigned value = 0;
        if (std::sscanf(line, "[%d]: 0x%x", &reference, &value) == 2)
            seen[reference] = value;
    }
    EXPECT_TRUE(exitedCleanly(::pclose(pipe))) << output;
    ASSERT_EQ(seen.size(), 4u) << output;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(seen[1000 + i], expected[i]) << "register " << 1000 + i << "\n" << output;
}

TEST(SimulatorProcess, TellsItsVersion) {
    // The test expects the process to print only its version line and exit by itself without
    // becoming ready.
    SimulatorProcess process({"--version", "--tcp", "0"});
    EXPECT_FALSE(process.ready());
    EXPECT_TRUE(exitedCleanly(process.stop(SIGTERM)));
    EXPECT_EQ(process.startLines(),
              std::vector<std::string>{"vord-module-sim " + std::string(kVordVersion)});
}

TEST(SimulatorProcess, ListensOnIpv6WhenAsked) {
    SimulatorProcess process({"--tcp", "0", "--listen", "::1"});
    // A bind failure reporting "Cannot assign" means the host has no IPv6 loopback, so the test is
    // skipped instead of failed.
    if (!process.ready() && process.errors().find("Cannot assign") != std::string::npos)
        GTEST_SKIP() << "no IPv6 loopback here: " << process.errors();
    ASSERT_TRUE(process.ready()) << process.errors();
    const std::string port = std::to_string(process.tcpPort());
    // IPv6 addresses are announced in brackets ahead of the port.
    EXPECT_EQ(process.announced("tcp"), "[::1]:" + port);
    Modbus client(modbus_new_tcp_pi("::1", port.c_str()));
    ASSERT_TRUE(client);
    ASSERT_EQ(modbus_set_slave(client.get(), 1), 0);
    ASSERT_EQ(modbus_connect(client.get()), 0) << modbus_strerror(errno);
    EXPECT_EQ(readRegisters(client.get(), 1001, 1), std::vector<std::uint16_t>{1000});
}
