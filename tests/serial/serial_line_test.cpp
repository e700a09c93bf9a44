// The serial line on a pseudo-terminal pair: the test holds the master side, the line under test
// opens the slave as it would open an adapter.

#include "PseudoTerminalPair.h"
#include "SimulatorProcess.h"
#include "serial/SerialLine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

class APseudoTerminal : public testing::Test {
protected:
    // Each test case gets a fresh pair, and a pair that fails to open stops the test before its
    // body runs.
    void SetUp() override { ASSERT_TRUE(pair.open()); }

    // The slave's settings as the other end sees them.
    termios settings() const {
        // tcgetattr on the master fd reports the terminal's settings, which are the ones the line
        // set through the slave. EXPECT rather than ASSERT, so a failed call still returns the
        // zeroed struct.
        termios t{};
        EXPECT_EQ(::tcgetattr(master, &t), 0);
        return t;
    }

    testing_support::PseudoTerminalPair pair;
    const int master = pair.master();
    const std::string device = pair.slave();
};

// Up to `count` bytes from `fd`, waiting at most `wait` for each.
Bytes readUpTo(int fd, std::size_t count, std::chrono::milliseconds wait) {
    Bytes got;
    pollfd polled{fd, POLLIN, 0};
    // The loop stops once `count` bytes are in, or when poll times out or fails.
    while (got.size() < count && ::poll(&polled, 1, static_cast<int>(wait.count())) > 0) {
        std::uint8_t buffer[64];
        // Never asks for more than is still missing, and at most 64 bytes per read.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        // A read of 0 or an error ends the loop with whatever was gathered.
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// Opens `device` at `settings` in a child that is then killed, so that the line keeps whatever
// the child set on it, as after a SIGKILL of a program in the middle of a read.
bool leftByAKilledProgram(const std::string& device, const serial::LineSettings& settings) {
    // The child never reaches SerialLine's destructor, so whatever it set is not put back.
    const pid_t child = ::fork();
    // A failed open makes the child exit normally, which the parent reports as false.
    if (child == 0) {
        serial::SerialLine line;
        if (line.open(device, settings))
            ::_exit(1);
        ::raise(SIGKILL);
    }
    int status = 0;
    // True only if fork succeeded and the child died of SIGKILL. A fork failure (child < 0) gives
    // false.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
}

void writeAll(int fd, const Bytes& bytes) {
    // A short write counts as a failure. There is no retry.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

} // namespace

// Each baud paired with the termios constant the line must set for it, in the order baudRatesText
// lists them.
TEST_F(APseudoTerminal, TakesEveryRateOfTheTableAndReadsItBack) {
    const struct {
        int baud;
        speed_t speed;
    } rates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    std::string listed;
    serial::SerialLine line;
    for (const auto& rate : rates) {
        SCOPED_TRACE(rate.baud);
        // Builds the expected list in table order. After two rows it reads "50, 75".
        listed += (listed.empty() ? "" : ", ") + std::to_string(rate.baud);
        // The same line is reopened at each rate. A nullopt result means it opened. The streamed
        // reason is evaluated only when the assertion fails, so it is read only when a problem
        // exists.
        const auto problem = line.open(device, {rate.baud, 8, 2, 'N'});
        ASSERT_FALSE(problem) << problem->reason;
        const termios set = settings();
        EXPECT_EQ(::cfgetospeed(&set), rate.speed);
        EXPECT_EQ(::cfgetispeed(&set), rate.speed);
        // baudOfSpeed must invert the table as well.
        EXPECT_EQ(serial::baudOfSpeed(rate.speed), rate.baud);
    }
    // The rates a connection text may name are the ones the line is set to.
    EXPECT_EQ(serial::baudRatesText(), listed);
    // 14400 has no entry, so it is refused. The refusal leaves the line closed even though the
    // previous iteration had it open.
    EXPECT_FALSE(serial::lineTakesBaud(14400));
    EXPECT_TRUE(line.open(device, {14400, 8, 1, 'N'}).has_value());
    EXPECT_FALSE(line.isOpen());
}

// A Linux pseudo-terminal keeps the stop bits, PARODD and the input parity check, but always
// reads back 8 data bits without PARENB, whatever was asked: those two are not checked here.
TEST_F(APseudoTerminal, SetsStopBitsAndParityAsAsked) {
    // Every case asks for 7 data bits at 19200. `checked` expects INPCK whenever the parity is E
    // or O.
    const struct {
        int stopBits;
        char parity;
        bool twoStops, odd, checked;
    } cases[] = {
        {1, 'N', false, false, false}, {2, 'N', true, false, false}, {1, 'E', false, false, true},
        {2, 'O', true, true, true},    {1, 'O', false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stopBits) + c.parity);
        serial::SerialLine line;
        const auto problem = line.open(device, {19200, 7, c.stopBits, c.parity});
        ASSERT_FALSE(problem) << problem->reason;
        const termios set = settings();
        EXPECT_EQ((set.c_cflag & CSTOPB) != 0, c.twoStops);
        EXPECT_EQ((set.c_cflag & PARODD) != 0, c.odd);
        EXPECT_EQ((set.c_iflag & INPCK) != 0, c.checked);
        // Both bits must be set whatever was asked, so the line ignores modem control and can
        // receive.
        EXPECT_EQ(set.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        // Hardware flow control must be off in every case.
        EXPECT_EQ(set.c_cflag & CRTSCTS, 0u) << "flow control by CTS";
    }
}

// Linux keeps a client's speed, stop bits and parity check on a pseudo-terminal but never its
// parity bit, so one left at 19200 8E1 holds all it keeps of 19200 8E1, and setting that again
// changes nothing that takes: the C library then fails the call.
TEST_F(APseudoTerminal, OpensFromWhateverAKilledProgramLeftOnIt) {
    // Every pair of left and asked settings is tried, 36 in all, including each setting left and
    // then asked again.
    const serial::LineSettings lines[] = {
        {19200, 8, 1, 'E'}, {19200, 8, 1, 'O'}, {19200, 8, 1, 'N'},
        {9600, 8, 2, 'N'},  {9600, 7, 2, 'E'},  {38400, 8, 2, 'O'},
    };
    for (const auto& left : lines)
        for (const auto& asked : lines) {
            // Reads like "19200/8E1 then 9600/8N2".
            SCOPED_TRACE(std::to_string(left.baud) + "/" + std::to_string(left.dataBits) +
                         left.parity + std::to_string(left.stopBits) + " then " +
                         std::to_string(asked.baud) + "/" + std::to_string(asked.dataBits) +
                         asked.parity + std::to_string(asked.stopBits));
            // The line must start from the killed child's settings, so a child that failed to open
            // or was not killed stops the test.
            ASSERT_TRUE(leftByAKilledProgram(device, left));
            serial::SerialLine line;
            const auto problem = line.open(device, asked);
            ASSERT_FALSE(problem) << problem->reason;
            const termios set = settings();
            // Only the speed, stop bits and parity check are checked, since those are what a
            // pseudo-terminal keeps.
            EXPECT_EQ(serial::baudOfSpeed(::cfgetospeed(&set)), asked.baud);
            EXPECT_EQ((set.c_cflag & CSTOPB) != 0, asked.stopBits == 2);
            EXPECT_EQ((set.c_iflag & INPCK) != 0, asked.parity != 'N');
        }
}

TEST(SerialLine, ASettingTheLineDoesNotHoldIsNamed) {
    // Builds a termios as tcgetattr might return it: CREAD and CLOCAL always, plus the given flags
    // and one speed for both directions.
    auto readBack = [](speed_t speed, tcflag_t cflag, tcflag_t iflag) {
        termios t{};
        t.c_cflag = CREAD | CLOCAL | cflag;
        t.c_iflag = iflag;
        ::cfsetospeed(&t, speed);
        ::cfsetispeed(&t, speed);
        return t;
    };
    // 8E1 at 19200 and 7O2 at 9600 are the two settings the cases ask for.
    const serial::LineSettings evenOne{19200, 8, 1, 'E'}, sevenOddTwo{9600, 7, 2, 'O'};
    const struct {
        const char* name;
        serial::LineSettings asked;
        termios set;
        bool pseudoTerminal;
        // nullopt means the line holds what was asked. Otherwise it is the exact sentence naming
        // the first setting found not held.
        std::optional<std::string> named;
    } cases[] = {
        {"all held", evenOne, readBack(B19200, CS8 | PARENB, INPCK), false, std::nullopt},
        {"another rate", evenOne, readBack(B9600, CS8 | PARENB, INPCK), false,
         "the line does not take 19200 baud"},
        {"parity dropped", evenOne, readBack(B19200, CS8, INPCK), false,
         "the line does not take even parity; it reads back no parity"},
        {"no parity check", evenOne, readBack(B19200, CS8 | PARENB, 0), false,
         "the line does not take even parity; it reads back even parity unchecked on input"},
        {"odd kept as even", sevenOddTwo, readBack(B9600, CS7 | PARENB | CSTOPB, INPCK), false,
         "the line does not take odd parity; it reads back even parity"},
        {"data bits", sevenOddTwo, readBack(B9600, CS8 | PARENB | PARODD | CSTOPB, INPCK), false,
         "the line does not take 7 data bits; it reads back 8"},
        {"stop bits", sevenOddTwo, readBack(B9600, CS7 | PARENB | PARODD, INPCK), false,
         "the line does not take 2 stop bits; it reads back 1 stop bit"},
        {"parity on where none asked",
         {9600, 8, 1, 'N'},
         readBack(B9600, CS8 | PARENB, 0),
         false,
         "the line does not take no parity; it reads back even parity unchecked on input"},
        // What a pseudo-terminal keeps of 7O2 and of 8E1.
        {"pty 7O2", sevenOddTwo, readBack(B9600, CS8 | PARODD | CSTOPB, INPCK), true, std::nullopt},
        {"pty 8E1", evenOne, readBack(B19200, CS8, INPCK), true, std::nullopt},
        {"pty drops the check", evenOne, readBack(B19200, CS8, 0), true,
         "the line does not take even parity; it reads back even parity unchecked on input"},
        {"pty stop bits", evenOne, readBack(B19200, CS8 | CSTOPB, INPCK), true,
         "the line does not take 1 stop bit; it reads back 2 stop bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With pseudoTerminal true, 8 data bits and a missing PARENB are accepted. A missing INPCK
        // or the wrong stop bits are still named.
        EXPECT_EQ(serial::settingNotHeld(c.asked, c.set, c.pseudoTerminal), c.named);
    }
}

// /dev/null would fail with "it is not a terminal". Getting these reasons instead shows the
// settings are checked before the device is touched.
TEST(SerialLine, ASettingNoLineTakesIsNamedBeforeTheDeviceIsOpened) {
    const struct {
        serial::LineSettings settings;
        std::string reason;
    } cases[] = {
        {{14400, 8, 1, 'N'}, "cannot set 14400 baud: a serial line here takes 50, 75, "},
        {{9600, 9, 1, 'N'}, "cannot set 9 data bits: a serial line takes 5 to 8"},
        {{9600, 8, 3, 'N'}, "cannot set 3 stop bits: a serial line takes 1 or 2"},
        {{9600, 8, 1, 'M'}, "cannot set the parity 'M': a serial line takes N, E or O"},
    };
    for (const auto& c : cases) {
        serial::SerialLine line;
        const auto problem = line.open("/dev/null", c.settings);
        ASSERT_TRUE(problem.has_value());
        EXPECT_TRUE(problem->reason.starts_with(c.reason)) << problem->reason;
    }
}

TEST_F(APseudoTerminal, BytesACookedLineWouldChangeArriveUnchangedBothWays) {
    // An earlier user left the line cooked, as a terminal is: echo, line editing, XON/XOFF,
    // translated line ends.
    termios cooked = settings();
    // These are applied through the master to the shared terminal, so the line opens on a cooked
    // terminal.
    cooked.c_iflag |= ICRNL | IXON | IXOFF | INLCR;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    ASSERT_EQ(::tcsetattr(master, TCSANOW, &cooked), 0);

    serial::SerialLine line;
    // Open must undo all of it. For example, with ICRNL still set the first 0x0D would arrive as
    // 0x0A, and with ICANON nothing would arrive until a line end.
    const auto problem = line.open(device, {38400, 8, 1, 'N'});
    ASSERT_FALSE(problem) << problem->reason;
    const Bytes touchy{0x0D, 0x0A, 0x11, 0x13, 0x7F, 0x00, 0x03, 0x04, 0x1A, 0xFF, 0x0D};

    writeAll(master, touchy);
    // One byte more than sent is asked for, so an echo or an added byte within 500 ms shows up.
    EXPECT_EQ(readUpTo(line.fd(), touchy.size() + 1, std::chrono::milliseconds(500)), touchy);
    // No echo came back, and the XOFF among them stopped nothing.
    writeAll(line.fd(), touchy);
    EXPECT_EQ(readUpTo(master, touchy.size() + 1, std::chrono::milliseconds(500)), touchy);
}

TEST_F(APseudoTerminal, WhatCameBeforeItOpenedIsNotReadAsItsOwn) {
    // An earlier program's request was answered after it had gone; the bytes wait in the
    // terminal, whose other end a simulator keeps open.
    const int earlier = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(earlier, 0) << std::strerror(errno);
    termios raw{};
    ASSERT_EQ(::tcgetattr(earlier, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(earlier, TCSANOW, &raw), 0);
    const Bytes stale{0x02, 0x10, 0x00, 0x00, 0x00, 0x40, 0xC1, 0xE3};
    // With the terminal raw, these bytes sit in the slave's input queue unread.
    writeAll(master, stale);
    // A zero wait polls once, right away.
    ASSERT_EQ(readUpTo(master, 1, std::chrono::milliseconds(0)), Bytes{}); // raw: no echo

    serial::SerialLine line;
    const auto problem = line.open(device, {38400, 8, 2, 'N'});
    ASSERT_FALSE(problem) << problem->reason;
    // Open must have discarded the queued input, so nothing is read within 100 ms.
    EXPECT_EQ(readUpTo(line.fd(), stale.size(), std::chrono::milliseconds(100)), Bytes{});
    const Bytes fresh{0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02};
    writeAll(master, fresh);
    // Input that arrives after opening does get through.
    EXPECT_EQ(readUpTo(line.fd(), fresh.size() + 1, std::chrono::milliseconds(500)), fresh);
    ::close(earlier);
}

TEST_F(APseudoTerminal, ClosingPutsBackTheSettingsItFound) {
    // 9600 and canonical echo stand in for what some earlier user left on the terminal.
    termios before = settings();
    ::cfsetospeed(&before, B9600);
    ::cfsetispeed(&before, B9600);
    before.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(::tcsetattr(master, TCSANOW, &before), 0);
    {
        serial::SerialLine line;
        ASSERT_FALSE(line.open(device, {115200, 8, 2, 'N'}));
        const termios set = settings();
        EXPECT_EQ(::cfgetospeed(&set), B115200);
        // While open, the line has canonical mode and echo off.
        EXPECT_EQ(set.c_lflag & (ICANON | ECHO), 0u);
    }
    const termios after = settings();
    EXPECT_EQ(::cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

TEST_F(APseudoTerminal, ALineListenedToIsReadOnlyAndLeftWithoutEcho) {
    termios before = settings();
    ::cfsetospeed(&before, B9600);
    ::cfsetispeed(&before, B9600);
    // ECHONL is added so the test can show it is not restored.
    before.c_lflag |= ICANON | ECHO | ECHONL;
    ASSERT_EQ(::tcsetattr(master, TCSANOW, &before), 0);
    {
        serial::SerialLine line;
        // Opened to listen: the speed is set as asked, but the fd must refuse writes.
        ASSERT_FALSE(line.openToListen(device, {19200, 8, 1, 'N'}));
        const termios set = settings();
        EXPECT_EQ(::cfgetospeed(&set), B19200);
        const std::uint8_t byte = 0x55;
        EXPECT_EQ(::write(line.fd(), &byte, 1), -1) << "a line opened to listen took a write";
        writeAll(master, {0x01, 0x03});
        // Reads still work.
        EXPECT_EQ(readUpTo(line.fd(), 2, std::chrono::milliseconds(1000)), (Bytes{0x01, 0x03}));
    }
    // Its own settings back, but nothing heard echoed onto the bus the next time.
    const termios after = settings();
    // The speed and ICANON come back from before the open. ECHO and ECHONL stay off, so the
    // terminal does not echo what it hears.
    EXPECT_EQ(::cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_lflag & ICANON, static_cast<tcflag_t>(ICANON));
    EXPECT_EQ(after.c_lflag & (ECHO | ECHONL), 0u);
    // Nothing waits at the master, so the two bytes heard were not echoed back.
    EXPECT_TRUE(readUpTo(master, 1, std::chrono::milliseconds(50)).empty());
}

TEST(SerialLine, RefusesWhatIsNoTerminalAndSaysWhyItDidNotOpen) {
    // The file "gone" is never created, so opening it fails with ENOENT.
    testing_support::TempDir dir;
    const struct {
        std::string device;
        int openError;
        std::string reason;
    } cases[] = {
        {"/dev/null", 0, "it is not a terminal"},
        {dir.file("gone"), ENOENT, std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        serial::SerialLine line;
        const auto problem = line.open(c.device, {38400, 8, 2, 'N'});
        ASSERT_TRUE(problem.has_value());
        EXPECT_EQ(problem->openError, c.openError);
        EXPECT_EQ(problem->reason, c.reason);
        // Either refusal leaves the line closed.
        EXPECT_FALSE(line.isOpen());
    }
}
