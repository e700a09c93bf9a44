// The simulator as hostile clients and a bus of modules see it: every connection served on its
// own, limits that refuse instead of hang, and several modules on one link.

#include "SimulatorProcess.h"
#include "modbus/Frame.h"
#include "simulator/FlashFile.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using testing_support::RawLink;
using testing_support::SimulatorProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kReadComtout{0x03, 0x03, 0xE9, 0x00, 0x01}; // register 1001: 1000 by default

// What a TCP read of register 1001 with transaction `id` is answered with by default.
Bytes comtoutAnswer(int id, int unit = 1) {
    return testing_support::tcpFrame(id, unit, {0x03, 0x02, 0x03, 0xE8});
}

// Ticks of CPU time the process has used, user and system.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stol(field);
        if (i == 15)
            system = std::stol(field);
    }
    return user + system;
}

// The simulator started under a low descriptor limit; the test's own is put back at once.
struct LowDescriptorLimit {
    explicit LowDescriptorLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
};

// A client refused clearly: its request is met by a reset or an end, never by silence.
bool refusedClearly(RawLink& link) {
    link.send(testing_support::tcpFrame(1, 1, kReadComtout));
    const auto got = link.receive(1, seconds(3));
    return got.bytes.empty() && link.closed();
}

// Or served, when a place has come free meanwhile: anything but silence.
bool refusedClearlyOrServed(RawLink& link) {
    link.send(testing_support::tcpFrame(1, 1, kReadComtout));
    const auto got = link.receive(11, seconds(3));
    return got.bytes == comtoutAnswer(1) || (got.bytes.empty() && link.closed());
}

// A new client is served once the simulator has seen the others go, which takes it a moment.
bool servedWithin(int port, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    do {
        const auto client = testing_support::connectTcp(port);
        std::uint16_t value = 0;
        if (client && modbus_read_registers(client.get(), 1001, 1, &value) == 1)
            return value == 1000;
    } while (Clock::now() < deadline);
    return false;
}

bool errorsSayWithin(const SimulatorProcess& process, const std::string& text,
                     Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (process.errors().find(text) != std::string::npos)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

} // namespace

TEST(Server, ADrippingClientHoldsBackNoOtherAndTimesOutAlone) {
    SimulatorProcess process({"--tcp", "0"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto dripping = RawLink::tcp(process.tcpPort());
    auto other = RawLink::tcp(process.tcpPort());
    ASSERT_TRUE(dripping.open() && other.open());
    const Bytes request = testing_support::tcpFrame(1, 1, kReadComtout);
    ASSERT_TRUE(dripping.send({request[0]}));
    // One byte every 100 ms would take 1.2 s; the other client's ten reads are not held back.
    std::size_t dripped = 1;
    Clock::duration slowest{};
    for (int id = 1; id <= 10; ++id) {
        const auto start = Clock::now();
        ASSERT_TRUE(other.send(testing_support::tcpFrame(id, 1, kReadComtout)));
        EXPECT_EQ(other.receive(11, seconds(3)).bytes, comtoutAnswer(id)) << "read " << id;
        slowest = std::max(slowest, Clock::now() - start);
        dripping.receive(1, milliseconds(100)); // the dripping client's pace
        if (dripped < 6)
            dripping.send({request[dripped++]});
    }
    EXPECT_LT(slowest, seconds(1)); // generous: the machine is shared
    // Its request stayed incomplete past the 1 s a request may take: it is closed, alone.
    EXPECT_TRUE(dripping.receive(1, seconds(3)).bytes.empty());
    EXPECT_TRUE(dripping.closed());
    ASSERT_TRUE(other.send(testing_support::tcpFrame(11, 1, kReadComtout)));
    EXPECT_EQ(other.receive(11, seconds(3)).bytes, comtoutAnswer(11));
}

TEST(Server, AClientThatReadsNothingIsClosedAndHoldsBackNoOther) {
    SimulatorProcess process({"--tcp", "0"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto stuck = RawLink::tcp(process.tcpPort());
    auto other = RawLink::tcp(process.tcpPort());
    // Far more answers than the socket buffers and the simulator's own queue hold.
    Bytes requests;
    for (int id = 0; id < 1000; ++id) {
        const Bytes one = testing_support::tcpFrame(id, 1, {0x03, 0x03, 0xE8, 0x00, 0x7D});
        requests.insert(requests.end(), one.begin(), one.end());
    }
    bool closed = false;
    const auto deadline = Clock::now() + seconds(20);
    for (int burst = 0; !closed && Clock::now() < deadline; ++burst) {
        closed = !stuck.send(requests);
        const auto start = Clock::now();
        ASSERT_TRUE(other.send(testing_support::tcpFrame(burst, 1, kReadComtout)));
        ASSERT_EQ(other.receive(11, seconds(3)).bytes, comtoutAnswer(burst));
        EXPECT_LT(Clock::now() - start, seconds(1));
    }
    EXPECT_TRUE(closed); // its requests meet a closed connection at last
}

TEST(Server, AFloodOfIdleConnectionsIsRefusedClearlyAndIdleOnesAreClosed) {
    SimulatorProcess process({"--tcp", "0", "--max-clients", "8", "--idle-timeout", "1"});
    ASSERT_TRUE(process.ready()) << process.errors();
    std::vector<RawLink> flood;
    for (int i = 0; i < 100; ++i)
        flood.push_back(RawLink::tcp(process.tcpPort()));
    auto late = RawLink::tcp(process.tcpPort());
    ASSERT_TRUE(late.open()); // the kernel accepts; the simulator resets
    // On a slow machine the first idle ones may be gone already, and the late one served.
    EXPECT_TRUE(refusedClearlyOrServed(late));
    // The simulator says so as it refuses, which on a loaded machine may come a moment later.
    EXPECT_TRUE(errorsSayWithin(process, "refusing TCP clients: too many connections", seconds(5)))
        << process.errors();
    // The idle ones are closed after a second (the others were reset), and a new client is
    // served again.
    for (auto& link : flood) {
        EXPECT_TRUE(link.receive(1, seconds(5)).bytes.empty());
        EXPECT_TRUE(link.closed());
    }
    EXPECT_TRUE(servedWithin(process.tcpPort(), seconds(3)));
}

TEST(Server, RunningOutOfDescriptorsRefusesAndStaysIdle) {
    std::optional<SimulatorProcess> started;
    {
        LowDescriptorLimit limit(24);
        started.emplace(std::vector<std::string>{"--tcp", "0", "--max-clients", "1000"});
    }
    SimulatorProcess& process = *started;
    ASSERT_TRUE(process.ready()) << process.errors();
    std::vector<RawLink> flood;
    for (int i = 0; i < 40; ++i)
        flood.push_back(RawLink::tcp(process.tcpPort()));
    auto late = RawLink::tcp(process.tcpPort());
    ASSERT_TRUE(late.open());
    EXPECT_TRUE(refusedClearly(late));
    // With every descriptor taken and clients still knocking, nothing spins: over a second in
    // which it prints nothing, it takes hardly any CPU.
    std::vector<RawLink> knocking;
    for (int i = 0; i < 5; ++i)
        knocking.push_back(RawLink::tcp(process.tcpPort()));
    const long before = cpuTicks(process.pid());
    EXPECT_EQ(process.nextLine(seconds(1)), std::nullopt)
        << testing::PrintToString(process.startLines());
    EXPECT_LE(cpuTicks(process.pid()) - before, 10); // of about 100 a second at full load
    flood.clear();
    EXPECT_TRUE(servedWithin(process.tcpPort(), seconds(3)));
}

TEST(Server, StaysIdleWhileNothingIsAsked) {
    SimulatorProcess process({"--pty", "--tcp", "0", "--address", "1,2", "--fault", "late=50"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto idle = RawLink::tcp(process.tcpPort());
    auto pty = RawLink::rtu(process.announced("pty"));
    const long before = cpuTicks(process.pid());
    EXPECT_EQ(process.nextLine(seconds(1)), std::nullopt);
    EXPECT_LE(cpuTicks(process.pid()) - before, 5);
}

TEST(Server, AnswersRequestsThatDoNotFitWithTheirOwnFunctionCode) {
    SimulatorProcess process({"--pty", "--tcp", "0"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto tcp = RawLink::tcp(process.tcpPort());
    auto rtu = RawLink::rtu(process.announced("pty"));
    Bytes oversized{0x10, 0x0B, 0xB8, 0x00, 0x7F, 0xFE}; // 127 registers, 254 bytes: 267 in all
    oversized.resize(6 + 254, 0x11);
    Bytes countTooShort{0x10, 0x0B, 0xB8, 0x00, 0x02, 0x02, 0x00, 0x01};
    const struct {
        const char* name;
        Bytes pdu;
        Bytes answer;
    } cases[] = {
        {"function 16 over 260 bytes", oversized, {0x90, 0x03}},
        {"a byte count that does not fit", countTooShort, {0x90, 0x03}},
        {"function 0x91", {0x91, 0x00, 0x01}, {0x91, 0x01}},
        {"function 0xFF", {0xFF}, {0xFF, 0x01}},
        {"function 0x2B", {0x2B, 0x0E, 0x01, 0x00}, {0xAB, 0x01}},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        ASSERT_TRUE(tcp.send(testing_support::tcpFrame(id, 1, c.pdu)));
        ASSERT_TRUE(tcp.send(testing_support::tcpFrame(100 + id, 1, kReadComtout)));
        Bytes expected = testing_support::tcpFrame(id, 1, c.answer);
        const Bytes after = comtoutAnswer(100 + id);
        expected.insert(expected.end(), after.begin(), after.end());
        EXPECT_EQ(tcp.receive(expected.size(), seconds(3)).bytes, expected) << "over TCP";
        if (c.pdu.size() > 252)
            continue; // no RTU frame is that long
        ASSERT_TRUE(rtu.send(testing_support::rtuFrame(1, c.pdu)));
        const Bytes answer = testing_support::rtuFrame(1, c.answer);
        EXPECT_EQ(rtu.receive(answer.size(), seconds(3)).bytes, answer) << "over RTU";
    }
}

TEST(Server, DropsADamagedOrIncompleteRtuFrameAndServesTheNext) {
    SimulatorProcess process({"--pty", "--trace"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto rtu = RawLink::rtu(process.announced("pty"));
    const Bytes good = testing_support::rtuFrame(1, kReadComtout);
    Bytes damaged = good;
    damaged[3] ^= 0x01;
    const Bytes answer = testing_support::rtuFrame(1, {0x03, 0x02, 0x03, 0xE8});
    const struct {
        const char* name;
        Bytes sent;
        const char* traced;
    } cases[] = {
        {"a bad checksum", damaged, "checksum error: no answer"},
        {"half a frame", Bytes(good.begin(), good.begin() + 4), "incomplete frame: dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rtu.send(c.sent));
        std::string line;
        while (const auto next = process.nextLine(seconds(3)))
            if ((line = *next).find(c.traced) != std::string::npos)
                break;
        EXPECT_NE(line.find(c.traced), std::string::npos) << line;
        ASSERT_TRUE(rtu.send(good));
        EXPECT_EQ(rtu.receive(answer.size(), seconds(3)).bytes, answer);
    }
}

TEST(Server, ServesSeveralModulesOnOneLinkEachAtItsOwnAddress) {
    testing_support::TempDir dir;
    SimulatorProcess process({"--pty", "--tcp", "0", "--address", "2,7,9", "--flash", dir.path()});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto tcp = RawLink::tcp(process.tcpPort());
    int id = 0;
    for (const int unit : {1, 2, 5, 7, 9, 10, 247}) {
        SCOPED_TRACE("unit " + std::to_string(unit));
        ASSERT_TRUE(tcp.send(testing_support::tcpFrame(++id, unit, kReadComtout)));
        const bool present = unit == 2 || unit == 7 || unit == 9;
        EXPECT_EQ(tcp.receive(11, milliseconds(present ? 3000 : 150)).bytes,
                  present ? comtoutAnswer(id, unit) : Bytes{});
    }

    // Each its own memory, and its own flash file.
    const auto seven = testing_support::connectTcp(process.tcpPort(), 7);
    const auto nine = testing_support::connectTcp(process.tcpPort(), 9);
    ASSERT_TRUE(seven && nine);
    const std::uint16_t store[4] = {0x0400, 700, 'F' | 'L' << 8, 'S' | 'H' << 8};
    ASSERT_EQ(modbus_write_registers(seven.get(), 1000, 4, store), 4) << modbus_strerror(errno);
    std::uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(nine.get(), 1001, 1, &value), 1);
    EXPECT_EQ(value, 1000);
    EXPECT_TRUE(std::filesystem::exists(dir.file("module-7.bin")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("module-9.bin")));

    // On RTU a frame for an absent address is passed over, and the next one is served.
    const auto rtu = testing_support::connectRtu(process.announced("pty"), 5);
    ASSERT_TRUE(rtu);
    modbus_set_response_timeout(rtu.get(), 0, 150000);
    EXPECT_EQ(modbus_read_registers(rtu.get(), 1001, 1, &value), -1);
    modbus_set_slave(rtu.get(), 7);
    modbus_set_response_timeout(rtu.get(), 1, 0);
    ASSERT_EQ(modbus_read_registers(rtu.get(), 1001, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 700);
    EXPECT_EQ(process.stop(SIGTERM), 0);

    SimulatorProcess restarted({"--tcp", "0", "--address", "7,9", "--flash", dir.path()});
    ASSERT_TRUE(restarted.ready()) << restarted.errors();
    const auto again = testing_support::connectTcp(restarted.tcpPort(), 7);
    ASSERT_EQ(modbus_read_registers(again.get(), 1001, 1, &value), 1);
    EXPECT_EQ(value, 700);
}

TEST(Server, RefusesAFlashPathThatCannotHoldAFlashFile) {
    testing_support::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir.file("plain")) << "x";
    const struct {
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {{"--flash", fifo}, "is a FIFO, not a regular file"},
        {{"--flash", dir.path()}, "is a directory, not a regular file"},
        {{"--flash", "/dev/null"}, "is a device, not a regular file"},
        {{"--flash", dir.file("missing/flash.bin")}, "does not exist"},
        {{"--flash", dir.file("plain"), "--address", "2,3"}, "not a directory"},
        {{"--flash", dir.file("missing"), "--address", "2,3"}, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        auto arguments = c.arguments;
        arguments.insert(arguments.begin(), {"--tcp", "0"});
        SimulatorProcess process(arguments);
        EXPECT_FALSE(process.ready());
        const int status = process.stop(SIGTERM);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(process.errors().find(c.says), std::string::npos) << process.errors();
    }
}

TEST(Server, LeavesNoTemporaryFlashFileBehind) {
    testing_support::TempDir dir;
    const std::string flash = dir.file("flash.bin");
    // One left by a store that was killed, and one of a process still running.
    const std::string dead = flash + ".tmp.2147483646";
    const std::string alive = flash + ".tmp." + std::to_string(::getpid());
    std::ofstream(dead) << "x";
    std::ofstream(alive) << "x";
    SimulatorProcess process({"--tcp", "0", "--flash", flash});
    ASSERT_TRUE(process.ready()) << process.errors();
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(alive));
    std::filesystem::remove(alive);

    const auto client = testing_support::connectTcp(process.tcpPort());
    const std::uint16_t store[2] = {'F' | 'L' << 8, 'S' | 'H' << 8};
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(modbus_write_registers(client.get(), 1002, 2, store), 2);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"flash.bin"});
}

TEST(Server, APacedLineTakesTheTimeOfTheWire) {
    const struct {
        int baud;
        char parity;
        int stopBits;
        int bitsPerCharacter;
    } lines[] = {{38400, 'N', 2, 11}, {9600, 'E', 1, 11}, {19200, 'N', 1, 10}};
    for (const auto& line : lines) {
        SCOPED_TRACE(std::to_string(line.baud) + " baud, parity " + line.parity);
        SimulatorProcess process({"--paced", "--parity", std::string(1, line.parity)});
        ASSERT_TRUE(process.ready()) << process.errors();
        testing_support::Modbus client(modbus_new_rtu(process.announced("pty").c_str(), line.baud,
                                                      line.parity, 8, line.stopBits));
        ASSERT_TRUE(client && modbus_set_slave(client.get(), 1) == 0 &&
                    modbus_connect(client.get()) == 0);
        modbus_set_response_timeout(client.get(), 2, 0);
        // Request 8 characters, answer 5 + 130, and the silence of 3.5 between them.
        const auto wire = std::chrono::duration<double>((8 + 3.5 + 135) * line.bitsPerCharacter /
                                                        static_cast<double>(line.baud));
        std::uint16_t values[65];
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            ASSERT_EQ(modbus_read_registers(client.get(), 1000, 65, values), 65)
                << modbus_strerror(errno);
            const std::chrono::duration<double> took = Clock::now() - start;
            EXPECT_GE(took, wire);
            EXPECT_LT(took, 3 * wire + milliseconds(150)); // generous: the machine is shared
        }
    }
}

namespace {

// Sets the client's end of a pseudo-terminal as a client sets its serial line.
bool setLine(int fd, speed_t speed, int stopBits) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return false;
    ::cfsetspeed(&settings, speed);
    settings.c_cflag = stopBits == 2 ? settings.c_cflag | CSTOPB : settings.c_cflag & ~CSTOPB;
    return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

} // namespace

TEST(Server, OnThePseudoTerminalAModuleAnswersOnlyAtItsOwnSetting) {
    enum class Heard { Answer, Silence, Noise };
    const Bytes kReadOutput{0x03, 0x0B, 0xD0, 0x00, 0x01};
    const struct {
        std::vector<std::string> bus; // the options that set the line up
        speed_t speed;                // the client's
        int stopBits;
        int unit;
        Bytes pdu;
        Heard heard;
    } cases[] = {
        // A bus at 38400/8/2/N with module 9 at 9600/8/1/N; noise only for block 3.
        {{"--line", "38400/8/2", "--address", "4,9@9600/8/1"},
         B38400,
         2,
         4,
         kReadComtout,
         Heard::Answer},
        {{}, B38400, 2, 9, kReadComtout, Heard::Silence},
        {{}, B9600, 1, 9, kReadComtout, Heard::Answer},
        {{}, B9600, 1, 4, kReadComtout, Heard::Silence},
        {{}, B9600, 2, 9, kReadComtout, Heard::Silence},
        {{}, B38400, 2, 9, kReadOutput, Heard::Noise},
        {{}, B9600, 1, 4, kReadOutput, Heard::Noise},
        {{}, B9600, 1, 9, kReadOutput, Heard::Answer},
        // The bus's parity, which the pseudo-terminal does not keep, is --line's.
        {{"--line", "9600/8/1/E", "--address", "4,9@9600/8/1/N"},
         B9600,
         1,
         4,
         kReadComtout,
         Heard::Answer},
        {{}, B9600, 1, 9, kReadComtout, Heard::Silence},
        // Without --line and @, any setting.
        {{"--address", "4,9"}, B1200, 1, 9, kReadComtout, Heard::Answer},
        {{}, B115200, 2, 4, kReadComtout, Heard::Answer},
    };
    std::optional<SimulatorProcess> process;
    std::optional<RawLink> link;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bus) + " unit " + std::to_string(c.unit) + " at " +
                     std::to_string(c.speed) + "/" + std::to_string(c.stopBits));
        if (!c.bus.empty()) {
            link.reset();
            process.reset();
            std::vector<std::string> arguments{"--pty", "--trace", "--fault", "noise@block=3"};
            arguments.insert(arguments.end(), c.bus.begin(), c.bus.end());
            process.emplace(arguments);
            ASSERT_TRUE(process->ready()) << process->errors();
            link.emplace(RawLink::rtu(process->pty()));
            ASSERT_TRUE(link->open());
        }
        ASSERT_TRUE(setLine(link->fd(), c.speed, c.stopBits));
        const Bytes request = testing_support::rtuFrame(c.unit, c.pdu);
        const Bytes clean = testing_support::rtuFrame(c.unit, {0x03, 0x02, 0x03, 0xE8});
        ASSERT_TRUE(link->send(request));
        // The answer's trace line is printed once its bytes are on the line, or none will be.
        std::string line;
        while (const auto next = process->nextLine(seconds(3)))
            if ((line = *next).find(" tx ") != std::string::npos)
                break;
        ASSERT_NE(line.find(" tx "), std::string::npos) << line;
        const Bytes got =
            link->receive(clean.size(), milliseconds(c.heard == Heard::Silence ? 20 : 3000)).bytes;
        switch (c.heard) {
        case Heard::Answer:
            if (c.pdu == kReadComtout)
                EXPECT_EQ(got, clean);
            else
                EXPECT_EQ(modbus::checkAnswer(modbus::Framing::Rtu, request, got).outcome,
                          modbus::AnswerCheck::Outcome::Registers);
            break;
        case Heard::Silence:
            EXPECT_EQ(got, Bytes{});
            EXPECT_NE(line.find(": no answer"), std::string::npos) << line;
            EXPECT_NE(line.find(", sent at "), std::string::npos) << line;
            break;
        case Heard::Noise:
            EXPECT_EQ(got.size(), clean.size());
            EXPECT_EQ(modbus::checkAnswer(modbus::Framing::Rtu, request, got).fault,
                      modbus::FrameFault::OtherUnit);
            EXPECT_NE(line.find("noise instead of an answer"), std::string::npos) << line;
            break;
        }
    }
}

TEST(Server, TwoModulesAtOneAddressGiveTheClientAChecksumError) {
    SimulatorProcess process({"--pty", "--tcp", "0", "--address", "12,12"});
    ASSERT_TRUE(process.ready()) << process.errors();
    const auto rtu = testing_support::connectRtu(process.pty(), 12);
    ASSERT_TRUE(rtu);
    std::uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(rtu.get(), 1001, 1, &value), -1);
    EXPECT_EQ(errno, EMBBADCRC) << modbus_strerror(errno);
    // Their echoes of a write clash as well.
    EXPECT_EQ(modbus_write_register(rtu.get(), 1001, 700), -1);
    EXPECT_EQ(errno, EMBBADCRC) << modbus_strerror(errno);
    auto tcp = RawLink::tcp(process.tcpPort());
    ASSERT_TRUE(tcp.send(testing_support::tcpFrame(1, 12, kReadComtout)));
    EXPECT_EQ(tcp.receive(11, milliseconds(150)).bytes, Bytes{}); // the gateway drops it
}
