// The simulator's two ends on their own: the pseudo-terminal with its alias, and the TCP
// listener with its refusals.

#include "SimulatorProcess.h"
#include "simulator/PseudoTerminal.h"
#include "simulator/TcpListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using simulator::Clock;
using simulator::PseudoTerminal;
using simulator::TcpListener;

namespace {

using Bytes = std::vector<std::uint8_t>;

// True only when poll reports the descriptor readable within the time; a timeout or an error gives
// false.
bool readable(int fd, int milliseconds = 2000) {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, milliseconds) == 1;
}

// A descriptor closed with its scope.
struct Descriptor {
    // May hold -1, as left by a failed open or connect, and then closes nothing.
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

// A connected client of the listener at `where`, as "127.0.0.1:PORT" or "[::1]:PORT".
int connectTo(const std::string& where) {
    // Splits at the last colon, so IPv6 colons stay in the host. For "[::1]:5020" the colon is at
    // 5, and substr(1, 3) gives "::1".
    const auto colon = where.rfind(':');
    const int port = std::atoi(where.c_str() + colon + 1);
    sockaddr_storage address{};
    socklen_t size = 0;
    if (where.front() == '[') {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, where.substr(1, colon - 2).c_str(), &a.sin6_addr);
        size = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr);
        size = sizeof a;
    }
    // A failed socket call returns its -1 as is. A failed connect closes the socket and returns
    // -1.
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class PseudoTerminalTest : public testing::Test {
protected:
    // Points the runtime directory at a temporary one, so the alias is made there. Any earlier
    // value is kept for TearDown to restore.
    void SetUp() override {
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
            saved_ = runtime;
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    testing_support::TempDir runtime_;
    std::optional<std::string> saved_;
};

} // namespace

TEST_F(PseudoTerminalTest, CarriesBytesRawAndIsReplacedUnderItsAliasWhenReplugged) {
    // The alias lands under the runtime directory set in SetUp.
    const std::string alias = runtime_.path() + "/vord-ports/COM9";
    {
        PseudoTerminal pty;
        auto step = pty.open();
        ASSERT_TRUE(step) << step.problem();
        const std::string first = pty.path();
        const Descriptor client(::open(first.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_GE(client.fd, 0) << first;
        // Bytes a line discipline would turn, swallow or echo: carriage return, XON, XOFF, DEL.
        const Bytes sent{0x01, 0x0D, 0x11, 0x13, 0x7F, 0x03};
        ASSERT_EQ(::write(client.fd, sent.data(), sent.size()), 6);
        Bytes got(16);
        ASSERT_TRUE(readable(pty.master()));
        got.resize(static_cast<std::size_t>(
            std::max<ssize_t>(0, ::read(pty.master(), got.data(), got.size()))));
        EXPECT_EQ(got, sent);
        EXPECT_FALSE(readable(client.fd, 50)); // nothing echoed

        // publish makes the alias a symbolic link to the current terminal's path.
        step = pty.publish("COM9");
        ASSERT_TRUE(step) << step.problem();
        EXPECT_EQ(pty.aliasPath(), alias);
        EXPECT_EQ(std::filesystem::read_symlink(alias), first);

        step = pty.open(); // the replug
        ASSERT_TRUE(step) << step.problem();
        EXPECT_NE(pty.path(), first);
        // Polling with no events asked for still reports a hang-up, here the old client's line
        // losing its master.
        pollfd old{client.fd, 0, 0};
        EXPECT_EQ(::poll(&old, 1, 1000), 1);
        EXPECT_TRUE(old.revents & POLLHUP); // the old line is gone for its client
        step = pty.publish("COM9");
        ASSERT_TRUE(step) << step.problem();
        EXPECT_EQ(std::filesystem::read_symlink(alias), pty.path());
    }
    EXPECT_FALSE(std::filesystem::is_symlink(alias)); // withdrawn at the end
}

TEST_F(PseudoTerminalTest, TimesACharacterAsTheClientSetTheLine) {
    PseudoTerminal pty;
    const auto opened = pty.open();
    ASSERT_TRUE(opened) << opened.problem();
    const Descriptor client(::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(client.fd, 0);
    // characterTime counts nanoseconds. At 8N2 a character is 1 start + 8 data + 2 stop = 11 bits,
    // so 11e9 / 38400 ≈ 286458 ns.
    EXPECT_NEAR(pty.characterTime(8, 'N').count(), 11e9 / 38400, 1); // as opened: 8N2
    // bits is the expected character length. For 1200 with 7 data bits, odd parity and 2 stop bits
    // it is 1 + 7 + 1 + 2 = 11.
    const struct {
        speed_t speed;
        int baud;
        bool twoStopBits;
        int dataBits;
        char parity;
        int bits;
    } lines[] = {
        {B9600, 9600, false, 8, 'E', 11},
        {B19200, 19200, false, 8, 'N', 10},
        {B1200, 1200, true, 7, 'O', 11},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line.baud);
        termios settings{};
        ASSERT_EQ(::tcgetattr(client.fd, &settings), 0);
        ::cfsetspeed(&settings, line.speed);
        settings.c_cflag =
            line.twoStopBits ? settings.c_cflag | CSTOPB : settings.c_cflag & ~CSTOPB;
        // What the simulator cannot learn from the line: Linux drops it.
        settings.c_cflag = (settings.c_cflag & ~CSIZE) | CS7 | PARENB;
        ASSERT_EQ(::tcsetattr(client.fd, TCSANOW, &settings), 0);
        ASSERT_EQ(::tcgetattr(client.fd, &settings), 0);
        EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_FALSE(settings.c_cflag & PARENB);
        // Only speed and stop bits survive on the line, so kept() reports those two. Data bits and
        // parity are handed to characterTime instead.
        const auto kept = pty.kept();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->baud, line.baud);
        EXPECT_EQ(kept->stopBits, line.twoStopBits ? 2 : 1);
        EXPECT_NEAR(static_cast<double>(pty.characterTime(line.dataBits, line.parity).count()),
                    line.bits * 1e9 / line.baud, 1);
    }
}

TEST(TcpListener, TellsWhereItListensAndHandsOverEachClient) {
    for (const std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        TcpListener listener;
        // Port 0 lets the system pick a free port, which where() then reports.
        const auto opened = listener.open(address, 0);
        ASSERT_TRUE(opened) << opened.problem();
        const std::string host = address == "::1" ? "[::1]:" : "127.0.0.1:";
        ASSERT_EQ(listener.where().rfind(host, 0), 0u) << listener.where();
        EXPECT_GT(std::atoi(listener.where().c_str() + host.size()), 0);
        EXPECT_EQ(listener.accept(Clock::now(), false), -1); // nobody yet

        const Descriptor client(connectTo(listener.where()));
        ASSERT_GE(client.fd, 0);
        // waitOn gives the descriptor to poll for a waiting client.
        ASSERT_TRUE(readable(listener.waitOn(Clock::now())));
        const Descriptor served(listener.accept(Clock::now(), false));
        ASSERT_GE(served.fd, 0);
        // Each accepted client is non-blocking.
        EXPECT_TRUE(::fcntl(served.fd, F_GETFL) & O_NONBLOCK);
        ASSERT_EQ(::write(client.fd, "x", 1), 1);
        char got = 0;
        ASSERT_TRUE(readable(served.fd));
        EXPECT_EQ(::read(served.fd, &got, 1), 1);
    }
}

TEST(TcpListener, RefusesAClientWhenFullWithAReset) {
    TcpListener listener;
    const auto opened = listener.open("127.0.0.1", 0);
    ASSERT_TRUE(opened) << opened.problem();
    const Descriptor client(connectTo(listener.where()));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(readable(listener.waitOn(Clock::now())));
    // Told it is full, accept takes the client only to refuse it and returns -1. The client then
    // reads a reset rather than an orderly end.
    EXPECT_EQ(listener.accept(Clock::now(), true), -1);
    char got = 0;
    ASSERT_TRUE(readable(client.fd));
    EXPECT_EQ(::read(client.fd, &got, 1), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(TcpListener, SaysWhyItCannotListen) {
    TcpListener first;
    const auto opened = first.open("127.0.0.1", 0);
    ASSERT_TRUE(opened) << opened.problem();
    // Uses the first listener's port, taken from where(), so the second open must collide.
    const std::string port = first.where().substr(first.where().rfind(':') + 1);
    TcpListener second;
    const auto refused = second.open("127.0.0.1", std::stoi(port));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.problem(), "cannot listen on 127.0.0.1:" + port + ": Address already in use");
}
