// The link's exchange discipline where the simulator cannot show it: the test plays the module,
// on a pseudo-terminal or a TCP socket, byte by byte.

#include "PseudoTerminalPair.h"
#include "SimulatorProcess.h"
#include "driver/LinkTrace.h"
#include "driver/ModbusLink.h"
#include "driver/SerialTransport.h"
#include "driver_test_support.h"
#include "modbus/Frame.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using driver_tests::Driver;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The copy window on a port that is no USB adapter.
constexpr auto kCopyWindow = milliseconds(5);

// Reads one whole request frame from `fd` within two seconds; empty when none came.
Bytes readRequest(int fd, modbus::Framing framing) {
    Bytes request;
    pollfd waiting{fd, POLLIN, 0};
    for (;;) {
        const auto length = modbus::frameLength(framing, modbus::Direction::Request, request);
        if (length.state == modbus::FrameLength::State::Known && request.size() >= length.bytes)
            return request;
        if (length.state == modbus::FrameLength::State::Invalid || ::poll(&waiting, 1, 2000) <= 0)
            return {};
        std::uint8_t buffer[300];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        request.insert(request.end(), buffer, buffer + n);
    }
}

// A read answer to `request` carrying `value` in each register.
Bytes answerTo(const Bytes& request, modbus::Framing framing, std::uint16_t value) {
    const std::size_t header = framing == modbus::Framing::Tcp ? modbus::kMbapHeaderLength : 1;
    const int count = request[header + 3] << 8 | request[header + 4];
    Bytes pdu{modbus::kReadHoldingRegisters, static_cast<std::uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i) {
        pdu.push_back(static_cast<std::uint8_t>(value >> 8));
        pdu.push_back(static_cast<std::uint8_t>(value));
    }
    const auto transaction = static_cast<std::uint16_t>(request[0] << 8 | request[1]);
    return modbus::frameAdu(framing, request[header - 1], pdu, transaction);
}

// The answer to a write of several registers: its start and quantity echoed.
Bytes echoOf(const Bytes& request) {
    return modbus::frameAdu(modbus::Framing::Rtu, request[0],
                            Bytes{request[1], request[2], request[3], request[4], request[5]});
}

// All of `bytes` at once, or paced as a line at 38400 8N2 takes them, a character each 286 µs.
void put(int fd, const Bytes& bytes, bool paced = false) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = paced ? 1 : bytes.size() - at;
        [[maybe_unused]] const auto written = ::write(fd, bytes.data() + at, n);
        at += n;
        if (paced)
            std::this_thread::sleep_for(std::chrono::microseconds(286));
    }
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ModuleOnATerminal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.open());
        ASSERT_EQ(driver.connect("serialPort:" + port + "/38400/8/2"), "ok");
    }
    void TearDown() override { driver->Close(); }
    testing_support::PseudoTerminalPair pair;
    const int master = pair.master();
    const std::string port = pair.slave();
    Driver driver;
};

} // namespace

TEST_F(ModuleOnATerminal, ALineThatKeepsSendingAfterAFailureGetsNoRequestAndSaysSo) {
    ASSERT_EQ(driver->SetTimeout(100), S_OK);
    std::atomic<bool> chattering{true};
    std::promise<void> failed;
    std::thread module([&] {
        EXPECT_FALSE(readRequest(master, modbus::Framing::Rtu).empty()); // left unanswered
        failed.get_future().wait();
        while (chattering) {
            const std::uint8_t noise = 0x55;
            [[maybe_unused]] const auto n = ::write(master, &noise, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::string failure;
    driver.read(1, 0, 2, &failure);
    EXPECT_EQ(failure, "Reading block 1, bytes 0 to 1: module 1 on " + port +
                           " did not answer within 100 ms");
    failed.set_value();
    driver.read(1, 0, 2, &failure);
    chattering = false;
    module.join();
    EXPECT_EQ(
        failure.find("Reading block 1, bytes 0 to 1: module 1 on " + port + " kept sending for "),
        0u)
        << failure;
    EXPECT_NE(failure.find(" ms after a failed exchange; nothing was sent"), std::string::npos);
    pollfd sent{master, POLLIN, 0};
    EXPECT_EQ(::poll(&sent, 1, 0), 0) << "a request went out on a busy line";

    // Once the line is quiet the next request goes out and its own answer counts.
    std::thread answering([&] {
        const Bytes request = readRequest(master, modbus::Framing::Rtu);
        const Bytes answer = answerTo(request, modbus::Framing::Rtu, 0x1234);
        [[maybe_unused]] const auto n = ::write(master, answer.data(), answer.size());
    });
    EXPECT_EQ(driver.read(1, 0, 2, &failure), (std::vector<int>{0x34, 0x12})) << failure;
    answering.join();
}

TEST_F(ModuleOnATerminal, ACopyOfAnAnswerWithinTheCopyWindowIsNeverTakenForTheNextRequests) {
    ASSERT_EQ(driver->SetTimeout(100), S_OK);
    for (const bool paced : {false, true}) {
        for (const int delay : {0, 2, 4}) {
            SCOPED_TRACE(std::string(paced ? "paced" : "plain") + ", the copy " +
                         std::to_string(delay) + " ms after the answer");
            // A machine too busy to send the copy within the window proves nothing: again.
            bool conclusive = false;
            for (int attempt = 0; attempt < 5 && !conclusive; ++attempt) {
                Clock::duration gap{};
                std::thread module([&] {
                    const Bytes first = answerTo(readRequest(master, modbus::Framing::Rtu),
                                                 modbus::Framing::Rtu, 0x1111);
                    put(master, Bytes(first.begin(), first.end() - 1), paced);
                    // Taken before the answer's last byte goes out, so that the gap measured
                    // is never shorter than the one on the line.
                    const Clock::time_point answered = Clock::now();
                    put(master, Bytes(first.end() - 1, first.end()));
                    std::this_thread::sleep_for(milliseconds(delay));
                    // The gap is the copy's first byte's, once it is out.
                    put(master, Bytes(first.begin(), first.begin() + 1));
                    gap = Clock::now() - answered;
                    if (paced)
                        std::this_thread::sleep_for(std::chrono::microseconds(286));
                    put(master, Bytes(first.begin() + 1, first.end()), paced);
                    const Bytes request = readRequest(master, modbus::Framing::Rtu);
                    put(master, answerTo(request, modbus::Framing::Rtu, 0x2222), paced);
                });
                std::string firstFailure, secondFailure;
                const auto answer = driver.read(2, 0, 2, &firstFailure);
                const auto next = driver.read(2, 0, 2, &secondFailure);
                module.join();
                conclusive = gap < kCopyWindow;
                if (!conclusive)
                    continue;
                EXPECT_EQ(answer, (std::vector<int>{0x11, 0x11})) << firstFailure;
                EXPECT_EQ(next, (std::vector<int>{0x22, 0x22})) << secondFailure;
            }
            EXPECT_TRUE(conclusive) << "the copy never came within the window";
        }
    }
}

TEST(CopyEvidence, TheWindowGoesOnlyAfterAnswersFollowedByAWholeWindowOfQuietAndComesBackForGood) {
    using driver::CopyEvidence;
    constexpr int kProving = CopyEvidence::kProvingAnswers;
    // What follows one exchange: its answer taken, then what the next request found.
    enum class After { Quiet, ShortQuiet, Bytes, BytesWithIt, Failed, LateBytesAfterFailure };
    auto play = [](CopyEvidence& e, After a) {
        switch (a) {
        case After::Quiet:
            e.answerTaken(false);
            return e.quietAfterAnswer(true);
        case After::ShortQuiet: // a request no copy could satisfy, t3.5 alone
            e.answerTaken(false);
            return e.quietAfterAnswer(false);
        case After::Bytes:
            e.answerTaken(false);
            e.bytesAfterAnswer();
            return e.quietAfterAnswer(true);
        case After::BytesWithIt:
            e.answerTaken(true);
            return e.quietAfterAnswer(true);
        case After::Failed:
            e.exchangeFailed();
            return e.quietAfterAnswer(true);
        case After::LateBytesAfterFailure:
            e.exchangeFailed();
            e.bytesAfterAnswer();
            return e.quietAfterAnswer(true);
        }
    };
    const struct {
        const char* what;
        std::vector<After> line;
        bool keeps;
    } cases[] = {
        {"a line just opened", {}, true},
        {"one answer short of proof", std::vector<After>(kProving - 1, After::Quiet), true},
        {"every answer followed by a whole window", std::vector<After>(kProving, After::Quiet),
         false},
        {"quiet shorter than the window proves nothing",
         std::vector<After>(3 * kProving, After::ShortQuiet), true},
        {"failed exchanges prove nothing", std::vector<After>(3 * kProving, After::Failed), true},
        {"a late answer after a failure is no copy",
         [] {
             std::vector<After> line(kProving, After::Quiet);
             line.insert(line.begin(), After::LateBytesAfterFailure);
             return line;
         }(),
         false},
        {"bytes before the next request, then a long quiet line",
         [] {
             std::vector<After> line{After::Bytes};
             line.resize(10 * kProving, After::Quiet);
             return line;
         }(),
         true},
        {"bytes after the answer in the same reads, once proven",
         [] {
             std::vector<After> line(kProving, After::Quiet);
             line.push_back(After::BytesWithIt);
             line.resize(10 * kProving, After::Quiet);
             return line;
         }(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CopyEvidence evidence;
        for (const After a : c.line)
            play(evidence, a);
        EXPECT_EQ(evidence.keepsWindow(), c.keeps);
    }
}

// The real serial transport on a pseudo-terminal, under a link, with what it decides in view.
class LinkOnATerminal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.open());
        auto serial = std::make_unique<driver::SerialTransport>(
            driver::SerialLink{pair.slave(), {}, 38400, 8, 2, 'N'});
        transport = serial.get();
        link = std::make_unique<driver::ModbusLink>(std::move(serial), 1, 100);
        ASSERT_FALSE(link->open());
    }
    // One read of one register, answered by a module that reads the request first.
    std::optional<std::uint16_t> readOnce(std::uint16_t value) {
        std::thread module([&] {
            const Bytes request = readRequest(master, modbus::Framing::Rtu);
            put(master, answerTo(request, modbus::Framing::Rtu, value));
        });
        std::uint16_t got = 0;
        const auto failure = link->readRegisters(2000, 1, &got);
        module.join();
        if (failure)
            return std::nullopt;
        return got;
    }
    testing_support::PseudoTerminalPair pair;
    const int master = pair.master();
    driver::SerialTransport* transport = nullptr;
    std::unique_ptr<driver::ModbusLink> link;
    const Bytes request =
        modbus::frameAdu(modbus::Framing::Rtu, 1, modbus::readRegistersPdu(2000, 1));
};

TEST_F(LinkOnATerminal, ALineThatShowsNoCopiesIsNotMadeToWaitAndOneThatShowsOneAlwaysIs) {
    const auto gap = driver::frameGapOf(driver::SerialLink{{}, {}, 38400, 8, 2, 'N'});
    const auto window = transport->copyWindow();
    ASSERT_GT(window, gap);
    // Each answer's window is proven quiet by the request after it.
    const int proving = driver::CopyEvidence::kProvingAnswers;
    for (int i = 0; i <= proving; ++i) {
        SCOPED_TRACE("read " + std::to_string(i + 1));
        ASSERT_EQ(readOnce(static_cast<std::uint16_t>(0x100 + i)), 0x100 + i);
        EXPECT_EQ(transport->quietBefore(request), i < proving ? window : gap);
    }
    // A request that no copy could satisfy never waited the window.
    const Bytes longer =
        modbus::frameAdu(modbus::Framing::Rtu, 1, modbus::readRegistersPdu(2000, 2));
    EXPECT_EQ(transport->quietBefore(longer), gap);

    // Now a copy of the last answer comes before the next request: it is dropped, the module's
    // own answer is taken, and the window is back for as long as the line stays open.
    const Bytes copy = answerTo(request, modbus::Framing::Rtu, 0x100 + proving);
    put(master, copy);
    EXPECT_EQ(readOnce(0x2222), 0x2222);
    for (int i = 0; i < 3 * proving; ++i) {
        SCOPED_TRACE("after the copy, read " + std::to_string(i + 1));
        ASSERT_EQ(readOnce(static_cast<std::uint16_t>(0x300 + i)), 0x300 + i);
        EXPECT_EQ(transport->quietBefore(request), window);
    }
    // A line opened again has shown nothing yet, and proves itself afresh.
    link->close();
    ASSERT_FALSE(link->open());
    for (int i = 0; i <= proving; ++i) {
        SCOPED_TRACE("opened again, read " + std::to_string(i + 1));
        ASSERT_EQ(readOnce(static_cast<std::uint16_t>(0x400 + i)), 0x400 + i);
        EXPECT_EQ(transport->quietBefore(request), i < proving ? window : gap);
    }
}

TEST_F(ModuleOnATerminal, AnAnswerStillOnItsWayWhenTheLineOpensIsWaitedOutNotTaken) {
    // A killed program's read of unit 1, answered at the line's pace; the line opens while
    // it is under way.
    const Bytes earlier = modbus::frameAdu(modbus::Framing::Rtu, 1, Bytes{0x03, 0, 0, 0, 65});
    const Bytes stale = answerTo(earlier, modbus::Framing::Rtu, 0x5555);
    // A module thread held up within the stale answer for longer than the line's t3.5 ends
    // that frame on the line as a UART never would: a request sent after such a gap proves
    // nothing, and the attempt is made again. The line is slow so that its t3.5 (32 ms at 1200
    // 8N2) is far longer than a busy machine's delay in passing a pseudo-terminal's bytes on,
    // which no writer's clock can see.
    constexpr auto kCharacter = std::chrono::microseconds(11'000'000 / 1200);
    constexpr auto kFrameGap = kCharacter * 7 / 2;
    bool conclusive = false;
    for (int attempt = 0; attempt < 5 && !conclusive; ++attempt) {
        driver->Close(); // which puts back the terminal's cooked settings: raw again, no echo
        termios raw{};
        ASSERT_EQ(::tcgetattr(master, &raw), 0);
        ::cfmakeraw(&raw);
        ASSERT_EQ(::tcsetattr(master, TCSANOW, &raw), 0);
        ::tcflush(master, TCIOFLUSH);
        ASSERT_EQ(driver->SetTimeout(100), S_OK);
        std::promise<void> underWay;
        bool askedWithin = false; // the request came while the stale answer was going out
        Clock::duration heldUp{}; // the longest gap between its bytes until then
        std::thread module([&] {
            // A gap is bounded from before one byte's write to after the next one's, so that
            // the thread held up anywhere in between is counted.
            Clock::time_point before = Clock::now();
            for (std::size_t at = 0; at < stale.size(); ++at) {
                pollfd waiting{master, POLLIN, 0};
                // Before the line is opened the master reads a hang-up, not a request.
                askedWithin =
                    askedWithin || (::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0);
                const Clock::time_point writing = Clock::now();
                put(master, Bytes{stale[at]});
                if (!askedWithin)
                    heldUp = std::max(heldUp, Clock::now() - before);
                before = writing;
                if (at == 9)
                    underWay.set_value();
                std::this_thread::sleep_for(kCharacter);
            }
            const Bytes request = readRequest(master, modbus::Framing::Rtu);
            if (!request.empty())
                put(master, answerTo(request, modbus::Framing::Rtu, 0x4444));
        });
        underWay.get_future().wait();
        ASSERT_EQ(driver.connect("serialPort:" + port + "/1200/8/2"), "ok");
        std::string failure;
        const std::vector<int> read = driver.read(1, 0, 2, &failure);
        module.join();
        conclusive = !askedWithin || heldUp < kFrameGap;
        if (!conclusive)
            continue;
        EXPECT_FALSE(askedWithin) << "the request went out while the earlier answer was coming";
        EXPECT_EQ(read, (std::vector<int>{0x44, 0x44})) << failure;
    }
    EXPECT_TRUE(conclusive) << "the module thread never kept the line's pace";
}

// A program killed after its write went out leaves the module's answer on its way; on a newly
// opened line it may come after the first request, and answers nothing of ours.
TEST_F(ModuleOnATerminal, AnAnswerToARequestSentBeforeTheLineOpenedIsPassedOverNotTakenForOurs) {
    const struct {
        const char* what;
        bool answered; // the module's own answer follows the stale one
    } cases[] = {{"the module's answer follows", true}, {"nothing follows", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver->Close();
        ASSERT_EQ(driver.connect("serialPort:" + port + "/38400/8/2"), "ok");
        ASSERT_EQ(driver->SetTimeout(100), S_OK);
        const Bytes killedWrite =
            modbus::frameAdu(modbus::Framing::Rtu, 1, Bytes{0x10, 0, 0, 0, 64, 128});
        std::thread module([&] {
            const Bytes request = readRequest(master, modbus::Framing::Rtu);
            put(master, echoOf(killedWrite));
            if (c.answered && !request.empty())
                put(master, answerTo(request, modbus::Framing::Rtu, 0x2222));
        });
        std::string failure;
        const std::vector<int> read = driver.read(1, 0, 2, &failure);
        module.join();
        if (c.answered) {
            EXPECT_EQ(read, (std::vector<int>{0x22, 0x22})) << failure;
        } else {
            EXPECT_TRUE(read.empty());
            EXPECT_NE(failure.find(" does not fit the request (another function code)"),
                      std::string::npos)
                << failure;
        }
    }
}

TEST_F(ModuleOnATerminal, AnExactCopyInHandIsTakenOnceAndNamedInTheTrace) {
    std::vector<std::string> trace;
    driver::setTraceSink([&](std::string_view line) { trace.emplace_back(line); });
    std::thread module([&] {
        const Bytes answer =
            answerTo(readRequest(master, modbus::Framing::Rtu), modbus::Framing::Rtu, 0x1234);
        put(master, joined(answer, answer));
    });
    std::string failure;
    EXPECT_EQ(driver.read(2, 0, 2, &failure), (std::vector<int>{0x34, 0x12})) << failure;
    module.join();
    driver::setTraceSink({});
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_NE(trace[2].find(" rtu rx 01 03 02 12 34 B5 33 | unit 1, "), std::string::npos)
        << trace[2];
    EXPECT_NE(trace[2].find(", a copy of the answer, not taken again"), std::string::npos)
        << trace[2];
}

TEST_F(ModuleOnATerminal, ALateWriteEchoOfTheSameUnitNeitherFailsNorPassesTheFollowingRead) {
    ASSERT_EQ(driver->SetTimeout(100), S_OK);
    const struct {
        const char* what;
        bool writeAnswered;
        bool echoAgainAtOnce;  // right after the echo, before the read goes out
        bool echoWhileWaiting; // after the read has gone out, before its answer
    } cases[] = {
        {"a copy right after the echo", true, true, false},
        {"a copy while the read waits", true, false, true},
        {"the echo of a write left unanswered, after the line settled", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread module([&] {
            const Bytes write = readRequest(master, modbus::Framing::Rtu);
            if (c.writeAnswered)
                put(master, echoOf(write));
            if (c.echoAgainAtOnce)
                put(master, echoOf(write));
            const Bytes read = readRequest(master, modbus::Framing::Rtu);
            if (c.echoWhileWaiting)
                put(master, echoOf(write));
            put(master, answerTo(read, modbus::Framing::Rtu, 0x3333));
        });
        const std::string wrote = driver.write(3, 48, {1, 2, 3, 4, 5, 6});
        std::string failure;
        const std::vector<int> read = driver.read(3, 48, 2, &failure);
        module.join();
        if (c.writeAnswered)
            EXPECT_EQ(wrote, "ok");
        else
            EXPECT_NE(wrote.find(" did not answer within 100 ms"), std::string::npos) << wrote;
        EXPECT_EQ(read, (std::vector<int>{0x33, 0x33})) << failure;
    }
}

TEST_F(ModuleOnATerminal, AfterAFailedExchangeTheLineSettlesOnlyWhereALateAnswerMatters) {
    constexpr int kTimeoutMs = 300;
    ASSERT_EQ(driver->SetTimeout(kTimeoutMs), S_OK);
    const struct {
        const char* what;
        int nextUnit;
        bool partOfTheAnswer; // arrives before the first exchange gives up
        bool settles;
    } cases[] = {
        {"nothing came, the next request to another unit", 2, false, false},
        {"nothing came, the next request to the same unit", 1, false, true},
        {"part of the answer came, the next request to another unit", 2, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(driver->SetAddress(1), S_OK);
        Clock::time_point asked{};
        std::thread module([&] {
            const Bytes first = readRequest(master, modbus::Framing::Rtu);
            if (c.partOfTheAnswer) {
                const Bytes answer = answerTo(first, modbus::Framing::Rtu, 0);
                put(master, Bytes(answer.begin(), answer.begin() + 3));
            }
            const Bytes next = readRequest(master, modbus::Framing::Rtu);
            asked = Clock::now();
            put(master, answerTo(next, modbus::Framing::Rtu, 0x4444));
        });
        std::string failure;
        const Clock::time_point begun = Clock::now();
        EXPECT_TRUE(driver.read(1, 0, 2, &failure).empty());
        const Clock::time_point failed = Clock::now();
        ASSERT_EQ(driver->SetAddress(c.nextUnit), S_OK);
        EXPECT_EQ(driver.read(1, 0, 2, &failure), (std::vector<int>{0x44, 0x44})) << failure;
        module.join();
        // The link counts the quiet from its own moment of failure, a little before `failed`
        // and no earlier than one timeout after `begun`.
        if (c.settles)
            EXPECT_GE(asked - begun, milliseconds(2 * kTimeoutMs));
        else
            EXPECT_LT(asked - failed, milliseconds(kTimeoutMs / 2)); // t3.5 alone, loaded
    }
}

// A listening socket on a free loopback port, for a module played by the test; -1 on failure.
static int listenOnLoopback(int backlog, int& port) {
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listening, backlog) != 0 ||
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listening >= 0)
            ::close(listening);
        return -1;
    }
    port = ntohs(address.sin_port);
    return listening;
}

TEST(ModuleOverTcp, AFrameOfAnotherTransactionIsNotTheAnswer) {
    int port = 0;
    const int listening = listenOnLoopback(1, port);
    ASSERT_GE(listening, 0) << std::strerror(errno);

    std::thread module([listening] {
        const int client = ::accept(listening, nullptr, nullptr);
        for (std::uint16_t value : {0x1111, 0x2222}) {
            const Bytes request = readRequest(client, modbus::Framing::Tcp);
            ASSERT_FALSE(request.empty());
            // First an answer to the request before, as a late one would come, then its own.
            Bytes stale = answerTo(request, modbus::Framing::Tcp, 0xDEAD);
            stale[1] = static_cast<std::uint8_t>(stale[1] - 1);
            Bytes both = answerTo(request, modbus::Framing::Tcp, value);
            both.insert(both.begin(), stale.begin(), stale.end());
            [[maybe_unused]] const auto n = ::send(client, both.data(), both.size(), 0);
        }
        ::close(client);
    });
    Driver driver;
    ASSERT_EQ(driver.connect("tcp:127.0.0.1:" + std::to_string(port)), "ok");
    std::string failure;
    EXPECT_EQ(driver.read(1, 0, 2, &failure), (std::vector<int>{0x11, 0x11})) << failure;
    EXPECT_EQ(driver.read(1, 0, 2, &failure), (std::vector<int>{0x22, 0x22})) << failure;
    module.join();
    ::close(listening);
}

TEST(ModuleOverTcp, OnlyBytesThatCannotBeReadInStepAfterAnAnswerCostTheConnection) {
    const struct {
        const char* what;
        std::function<Bytes(const Bytes& answer)> after;
        bool newConnection;
    } cases[] = {
        {"nothing", [](const Bytes&) { return Bytes{}; }, false},
        {"a copy of the answer", [](const Bytes& answer) { return answer; }, false},
        {"bytes that start no frame",
         [](const Bytes&) {
             return Bytes{0, 1, 0xFF, 0xFF};
         },
         true},
        {"the start of a frame that never ends",
         [](const Bytes& answer) { return Bytes(answer.begin(), answer.begin() + 8); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int port = 0;
        const int listening = listenOnLoopback(2, port);
        ASSERT_GE(listening, 0) << std::strerror(errno);
        bool reconnected = false;
        std::thread module([&] {
            int client = ::accept(listening, nullptr, nullptr);
            const Bytes answer =
                answerTo(readRequest(client, modbus::Framing::Tcp), modbus::Framing::Tcp, 0x1111);
            const Bytes both = joined(answer, c.after(answer));
            [[maybe_unused]] const auto n = ::send(client, both.data(), both.size(), 0);
            // The next request comes on this connection, or it closes and a new one brings it.
            Bytes request = readRequest(client, modbus::Framing::Tcp);
            if (request.empty()) {
                reconnected = true;
                ::close(client);
                client = ::accept(listening, nullptr, nullptr);
                request = readRequest(client, modbus::Framing::Tcp);
            }
            ASSERT_FALSE(request.empty());
            const Bytes next = answerTo(request, modbus::Framing::Tcp, 0x2222);
            [[maybe_unused]] const auto m = ::send(client, next.data(), next.size(), 0);
            ::close(client);
        });
        Driver driver;
        ASSERT_EQ(driver.connect("tcp:127.0.0.1:" + std::to_string(port)), "ok");
        std::string failure;
        EXPECT_EQ(driver.read(1, 0, 2, &failure), (std::vector<int>{0x11, 0x11})) << failure;
        EXPECT_EQ(driver.read(1, 0, 2, &failure), (std::vector<int>{0x22, 0x22})) << failure;
        module.join();
        ::close(listening);
        EXPECT_EQ(reconnected, c.newConnection);
    }
}

TEST(CopyWindow, IsFiveMillisecondsOrAnAdaptersLatencyTimerAndOneMore) {
    namespace fs = std::filesystem;
    const testing_support::TempDir root;
    const fs::path dev = root.file("dev"), sys = root.file("sys");
    fs::create_directories(dev / "serial" / "by-id");
    for (const char* tty : {"ttyUSB0", "ttyS0"})
        std::ofstream(dev / tty).put('\n');
    fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-FTDI_FT232R-if00-port0");
    fs::create_directories(sys / "class" / "tty" / "ttyUSB0" / "device");
    fs::create_directories(sys / "class" / "tty" / "ttyS0" / "device");
    std::ofstream(sys / "class" / "tty" / "ttyUSB0" / "device" / "latency_timer") << "16\n";

    // Found through the stable name as well; a UART and a device that is not there have none.
    EXPECT_EQ(driver::latencyTimerOf((dev / "serial/by-id/usb-FTDI_FT232R-if00-port0").string(),
                                     sys.string()),
              milliseconds(16));
    EXPECT_EQ(driver::latencyTimerOf((dev / "ttyUSB0").string(), sys.string()), milliseconds(16));
    EXPECT_EQ(driver::latencyTimerOf((dev / "ttyS0").string(), sys.string()), std::nullopt);
    EXPECT_EQ(driver::latencyTimerOf((dev / "ttyUSB9").string(), sys.string()), std::nullopt);

    const struct {
        std::optional<milliseconds> timer;
        milliseconds window;
    } windows[] = {{std::nullopt, milliseconds(5)},
                   {milliseconds(1), milliseconds(5)},
                   {milliseconds(4), milliseconds(5)},
                   {milliseconds(16), milliseconds(17)},
                   {milliseconds(255), milliseconds(256)}};
    for (const auto& w : windows) {
        SCOPED_TRACE(w.timer ? std::to_string(w.timer->count()) + " ms" : "no timer");
        EXPECT_EQ(driver::copyWindowFor(w.timer), w.window);
    }
}
