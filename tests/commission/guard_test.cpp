// The guard against a line the test plays: another master's requests are heard and told, what
// is no master's is waited out until the line falls quiet.

#include "PolledLine.h"
#include "com/Utf.h"
#include "commission/Guard.h"
#include "text/Failure.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using testing_support::PolledLine;

namespace {

driver::SerialLink serialLink(const std::string& device) {
    return {device, device, 38400, 8, 2, 'N'};
}

std::vector<std::uint8_t> readAnswer(int unit) {
    const std::vector<std::uint8_t> pdu{0x03, 0x02, 0x12, 0x34};
    return modbus::frameAdu(modbus::Framing::Rtu, unit, pdu);
}

} // namespace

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
    EXPECT_EQ(heard->heard, 300ms);
    EXPECT_EQ(driver::otherMasterText(*heard, "stop it"),
              "another master is polling units 3, 7 on " + line.device() + " (" +
                  std::to_string(heard->requests) + " requests in 300 ms); nothing was sent; " +
                  "stop it");
}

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
    EXPECT_GE(returned, lastWrite);
}

TEST(Guard, AWindowOfNothingAndATcpLinkOpenNothing) {
    const driver::SerialLink missing = serialLink("/dev/no-such-line");
    EXPECT_FALSE(commission::listenForOtherMaster(missing, 0ms));
    EXPECT_FALSE(commission::listenForOtherMaster(driver::TcpLink{"127.0.0.1", "1"}, 1000ms));
    try {
        commission::listenForOtherMaster(missing, 100ms);
        ADD_FAILURE() << "a missing line was listened to";
    } catch (const text::Failure& failure) {
        const std::string message = com::utf8FromUtf16(failure.message());
        EXPECT_EQ(message.rfind("Cannot open /dev/no-such-line: No such file or directory", 0), 0u)
            << message;
    }
}

TEST(Guard, AJobsGuardListensOnceAndRefusesAgainWithTheSameWords) {
    PolledLine line;
    ASSERT_TRUE(line.open());
    line.poll({5}, 30ms);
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
        guard.check(line.connection());
        ADD_FAILURE() << "the second check let the job send";
    } catch (const text::Failure& failure) {
        EXPECT_EQ(failure.message(), first);
    }
}

// A stop cuts the listening short, before another master could be heard: that is no leave to
// send, neither now nor at the job's next check.
TEST(Guard, AJobsGuardStoppedWhileListeningLetsNothingBeSent) {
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
    EXPECT_TRUE(line.sent().empty());
}

TEST(Guard, VordListenGivesTheWindowOrOneWordedMistake) {
    EXPECT_EQ(*commission::listenWindowFromEnvironment(nullptr), 1000ms);
    EXPECT_EQ(*commission::listenWindowFromEnvironment(""), 1000ms);
    EXPECT_EQ(*commission::listenWindowFromEnvironment("0"), 0ms);
    EXPECT_EQ(*commission::listenWindowFromEnvironment("250"), 250ms);
    for (const char* bad : {"-5", "x", "1.5", "60001"}) {
        SCOPED_TRACE(bad);
        const auto window = commission::listenWindowFromEnvironment(bad);
        ASSERT_FALSE(window);
        EXPECT_EQ(window.problem(), "VORD_LISTEN holds '" + std::string(bad) +
                                        "', not a whole number of milliseconds from 0 to 60000: "
                                        "set it so, or unset it for the default of 1000");
    }
}
