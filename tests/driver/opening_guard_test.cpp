// The quiet the serial transport keeps after opening a line, on a line the test plays: another
// master's request heard there fails the exchange with nothing sent; an answer still on its way
// to an earlier program is waited out as before.

#include "PolledLine.h"
#include "driver/ModbusLink.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::PolledLine;

namespace {

// At 50 baud a frame gap is 770 ms: the opening quiet is long enough to hear a master that
// polls every 40 ms, however busy the machine.
driver::SerialLink slowLink(const std::string& device) {
    return {device, device, 50, 8, 2, 'N'};
}

} // namespace

TEST(OpeningQuiet, AnotherMastersRequestFailsTheExchangeBeforeItIsSent) {
    PolledLine line;
    ASSERT_TRUE(line.open());
    line.poll({9}, 40ms);
    driver::ModbusLink link(slowLink(line.device()), 1, 500);
    std::uint16_t value = 0;
    const auto failure = link.readRegisters(1064, 1, &value);
    line.stop();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, driver::DriverError::OtherMaster);
    const std::string message =
        driver::describe(failure->error, "Reading", "module 1", failure->reason);
    EXPECT_EQ(
        message.rfind("Reading: another master is polling unit 9 on " + line.device() + " (", 0),
        0u)
        << message;
    EXPECT_NE(
        message.find(" ms); nothing was sent; stop it, or watch the bus with 'vordctl listen'"),
        std::string::npos)
        << message;
    EXPECT_TRUE(line.sent().empty());
}

TEST(OpeningQuiet, AnAnswerOnItsWayIsWaitedOutAndTheExchangeGoesAhead) {
    PolledLine line;
    ASSERT_TRUE(line.open());
    // A module's answer to a request of before the opening, then the module answering ours.
    line.answer(modbus::frameAdu(modbus::Framing::Rtu, 1,
                                 std::vector<std::uint8_t>{0x03, 0x02, 0x12, 0x34}),
                20ms);
    driver::ModbusLink link(slowLink(line.device()), 1, 2000);
    std::uint16_t value = 0xffff;
    const auto failure = link.readRegisters(1064, 1, &value);
    line.stop();
    EXPECT_FALSE(failure) << failure->reason;
    EXPECT_EQ(value, 0);
}
