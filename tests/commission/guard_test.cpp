// The guard against a line the test plays: another master's requests are heard and told, what
// is no master's is waited out until the line falls quiet.

#include "PolledLine.h"
#include "com/Utf.h"
#include "commission/Guard.h"
#include "driver/SerialTransport.h"
#include "files/Lock.h"
#include "text/Failure.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::PolledLine;

namespace {

// The device path fills both of the first two fields, followed by 38400, 8 data bits, 2 stop bits
// and no parity.
driver::SerialLink serialLink(const std::string& device) {
    return {device, device, 38400, 8, 2, 'N'};
}

// A slave's answer to a read of holding registers (function 3): a byte count of 2 and the value
// 0x1234, framed as RTU for `unit`.
std::vector<std::uint8_t> readAnswer(int unit) {
    const std::vector<std::uint8_t> pdu{0x03, 0x02, 0x12, 0x34};
    return modbus::frameAdu(modbus::Framing::Rtu, unit, pdu);
}

} // namespace

// Polls units 7, 3 and 7 every 30 ms. The report lists each unit once, in ascending order, as {3,
// 7}, and counts every request.
TEST(Guard, HearsAnotherMastersRequestsWithEachUnitOnce) {
    PolledLine line;
    ASSERT_TRUE(line.open());
    line.poll({7, 3, 7}, 30ms);
    const auto heard = commission::listenForOtherMaster(serialLink(line.device()), 300ms);
    line.stop();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->units, (std::vector<int>{3, 7}));
    EXPECT_GE(heard->requests, 2);
    EXPECT_EQ(heard->line, line.device());
    // `heard` is the window listened for, not the time the first request came.
    EXPECT_EQ(heard->heard, 300ms);
    EXPECT_EQ(driver::otherMasterText(*heard, "stop it"),
              "another master is polling units 3, 7 on " + line.device() + " (" +
                  std::to_string(heard->requests) + " requests in 300 ms); nothing was sent; " +
                  "stop it");
}

// Answers, exception answers and noise are what slaves or no device send. Each is written 100 ms
// into a 300 ms window, and none of them makes a report.
TEST(Guard, WaitsOutWhatIsNoMasters) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"a killed job's late answer", readAnswer(1)},
        {"an exception answer",
         modbus::frameAdu(modbus::Framing::Rtu, 4, std::vector<std::uint8_t>{0x83, 0x02})},
        {"noise", {0xff, 0x00, 0x13, 0x77, 0xfe}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolledLine line;
        ASSERT_TRUE(line.open());
        std::thread late([&] {
            std::this_thread::sleep_for(100ms);
            line.write(c.bytes);
        });
        EXPECT_FALSE(commission::listenForOtherMaster(serialLink(line.device()), 300ms));
        late.join();
    }
}

// Bytes that frame at no setting heard are counted in bursts parted by a quiet longer than any
// within one frame: a burst that the sniffer cuts in pieces (longer than any frame) is one, and
// a master's polls at another setting recur.
TEST(Guard, RecurringBurstsThatDoNotFrameAreAMasterAtAnotherSetting) {
    struct Case {
        const char* what;
        int bursts;         // written, 80 ms apart
        std::size_t length; // of each
        bool otherSetting;
    };
    // A single burst, even one long enough for the sniffer to cut it up, counts as one unframed
    // burst and does not mean another setting. Four bursts 80 ms apart do.
    const Case cases[] = {
        {"one burst", 1, 6, false},
        {"one burst longer than three frames", 1, 3 * modbus::kLongestRtuFrame, false},
        {"polls every 80 ms", 4, 6, true},
    };
    const std::vector<std::uint8_t> pattern{0xff, 0x00, 0x13, 0x77, 0xfe, 0x5a};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> noise;
        for (std::size_t i = 0; i < c.length; ++i)
            noise.push_back(pattern[i % pattern.size()]);
        PolledLine line;
        ASSERT_TRUE(line.open());
        std::thread talker([&] {
            for (int b = 0; b < c.bursts; ++b) {
                std::this_thread::sleep_for(80ms);
                line.write(noise);
            }
        });
        // The four writes end about 320 ms in, inside the 500 ms window.
        const commission::LineHeard heard =
            commission::listenToLine(serialLink(line.device()), 500ms);
        talker.join();
        EXPECT_FALSE(heard.master);
        EXPECT_EQ(heard.otherSetting(), c.otherSetting) << heard.unframedBursts << " bursts";
        if (!c.otherSetting) {
            EXPECT_EQ(heard.unframedBursts, 1);
        }
    }
    // The same four recurring bursts, this time through the call that the jobs use, which turns
    // them into a report.
    const std::vector<std::uint8_t> noise = pattern;
    // As the other jobs' guard tells it: no units, the setting listened at.
    PolledLine line;
    ASSERT_TRUE(line.open());
    std::thread talker([&] {
        for (int b = 0; b < 4; ++b) {
            std::this_thread::sleep_for(80ms);
            line.write(noise);
        }
    });
    const auto heard = commission::listenForOtherMaster(serialLink(line.device()), 500ms);
    talker.join();
    ASSERT_TRUE(heard);
    EXPECT_TRUE(heard->units.empty());
    EXPECT_EQ(driver::otherMasterText(*heard, "stop it"),
              "another master is polling " + line.device() +
                  " at another setting than 38400/8/2/N (" + std::to_string(heard->unframedBursts) +
                  " bursts of bytes in 500 ms made no frame at it); nothing was sent; stop it");
}

// At 50 baud the frame gap is 770 ms. The chatter goes on for 500 ms with writes 10 ms apart, so
// the line is never quiet long enough before it stops. Listening must go past its 200 ms window
// until then.
TEST(Guard, EndsOnlyOnceTheLineHasFallenQuiet) {
    PolledLine line;
    ASSERT_TRUE(line.open());
    std::chrono::steady_clock::time_point lastWrite{};
    // Answers from before the window's end to well after it, closer than the frame gap of 770 ms
    // that 50 baud has, however busy the machine.
    std::thread chatter([&] {
        const auto until = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < until) {
            line.write(readAnswer(2));
            lastWrite = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(10ms);
        }
    });
    driver::SerialLink slow = serialLink(line.device());
    slow.baud = 50;
    EXPECT_FALSE(commission::listenForOtherMaster(slow, 200ms));
    const auto returned = std::chrono::steady_clock::now();
    chatter.join();
    // The listener may return only after the last write.
    EXPECT_GE(returned, lastWrite);
}

TEST(Guard, AWindowOfNothingAndATcpLinkOpenNothing) {
    const driver::SerialLink missing = serialLink("/dev/no-such-line");
    // A zero window listens to nothing, so even a missing device gives no report and no failure.
    EXPECT_FALSE(commission::listenForOtherMaster(missing, 0ms));
    // A TCP link has no line to listen on.
    EXPECT_FALSE(commission::listenForOtherMaster(driver::TcpLink{"127.0.0.1", "1"}, 1000ms));
    try {
        commission::listenForOtherMaster(missing, 100ms);
        ADD_FAILURE() << "a missing line was listened to";
    } catch (const text::Failure& failure) {
        const std::string message = com::utf8FromUtf16(failure.message());
        // rfind from position 0 returns 0 only when the message starts with this text.
        EXPECT_EQ(message.rfind("Cannot open /dev/no-such-line: No such file or directory", 0), 0u)
            << message;
    }
}

TEST(Guard, ALineAnotherVordProgramSendsOnIsNamedAsItsAndNotListenedTo) {
    PolledLine line;
    ASSERT_TRUE(line.open());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child takes the line's lock under a holder name, reports through the pipe whether it
    // holds the lock, and then waits until it is killed.
    const pid_t holder = ::fork();
    if (holder == 0) {
        files::setHolderName("vordctl apply");
        const files::LockTry taken = files::tryLock(driver::lineLockKey(line.device()));
        const char held = taken.lock.held() ? '1' : '0';
        (void)!::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::string message;
    try {
        commission::listenForOtherMaster(serialLink(line.device()), 300ms);
    } catch (const text::Failure& failure) {
        message = com::utf8FromUtf16(failure.message());
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Checked only after the child is killed and reaped, so a failed lock does not leave the child
    // behind.
    ASSERT_EQ(held, '1');
    EXPECT_NE(message.find(line.device() + " is in use by vordctl apply, process " +
                           std::to_string(holder) + "; nothing was sent"),
              std::string::npos)
        << message;
    // Let go with its holder, the line is listened to again.
    EXPECT_FALSE(commission::listenForOtherMaster(serialLink(line.device()), 100ms));
}

TEST(Guard, AJobsGuardListensOnceAndRefusesAgainWithTheSameWords) {
    PolledLine line;
    ASSERT_TRUE(line.open());
    line.poll({5}, 30ms);
    // A 200 ms window and the advice text, with no stop callback.
    commission::LineGuard guard({200ms, "watch it"}, {});
    std::u16string first;
    try {
        guard.check(line.connection());
    } catch (const text::Failure& failure) {
        first = failure.message();
    }
    line.stop();
    EXPECT_NE(com::utf8FromUtf16(first).find("polling unit 5 on "), std::string::npos);
    try {
        // The line has stopped by now, yet the check refuses again with the first message, so the
        // guard's first finding stands for the job.
        guard.check(line.connection());
        ADD_FAILURE() << "the second check let the job send";
    } catch (const text::Failure& failure) {
        EXPECT_EQ(failure.message(), first);
    }
}

// A stop cuts the listening short, before another master could be heard: that is no leave to
// send, neither now nor at the job's next check.
TEST(Guard, AJobsGuardStoppedWhileListeningLetsNothingBeSent) {
    // The stop is true from the start, so listening ends at once with "not asked: interrupted",
    // and the second check refuses the same way instead of listening afresh.
    PolledLine line;
    ASSERT_TRUE(line.open());
    commission::LineGuard guard({5000ms, "watch it"}, [] { return true; });
    for (int check = 0; check < 2; ++check) {
        SCOPED_TRACE(check);
        try {
            guard.check(line.connection());
            ADD_FAILURE() << "the check let the job send";
        } catch (const text::Failure& failure) {
            EXPECT_EQ(failure.message(), u"not asked: interrupted");
        }
    }
    line.stop();
    // Nothing reached the line in either check.
    EXPECT_TRUE(line.sent().empty());
}

// A missing or empty value gives the default of 1000 ms. 0 is accepted, and any whole number up to
// 60000 is taken as milliseconds.
TEST(Guard, VordListenGivesTheWindowOrOneWordedMistake) {
    EXPECT_EQ(*commission::listenWindowFromEnvironment(nullptr), 1000ms);
    EXPECT_EQ(*commission::listenWindowFromEnvironment(""), 1000ms);
    EXPECT_EQ(*commission::listenWindowFromEnvironment("0"), 0ms);
    EXPECT_EQ(*commission::listenWindowFromEnvironment("250"), 250ms);
    // A sign, a non-digit, a fraction and a value over 60000 each give the one message, which
    // quotes the value.
    for (const char* bad : {"-5", "x", "1.5", "60001"}) {
        SCOPED_TRACE(bad);
        const auto window = commission::listenWindowFromEnvironment(bad);
        ASSERT_FALSE(window);
        EXPECT_EQ(window.problem(), "VORD_LISTEN holds '" + std::string(bad) +
                                        "', not a whole number of milliseconds from 0 to 60000: "
                                        "set it so, or unset it for the default of 1000");
    }
}
