// The order of the turns of units asked again and again: one that timed out or whose gateway
// answered for it goes after every other unit.

#include "com/Utf.h"
#include "commission/Turns.h"
#include "device/Vexlon.h"
#include "driver/Errors.h"
#include "modbus/Request.h"

#include <gtest/gtest.h>

namespace {

using Order = std::vector<std::size_t>;

TEST(Turns, ADeferredUnitGoesAfterEveryOtherUntilItAnswers) {
    commission::Turns turns(4);
    EXPECT_EQ(turns.round(), (Order{0, 1, 2, 3}));
    turns.told(1, true);
    turns.told(0, true);
    EXPECT_EQ(turns.round(), (Order{2, 3, 1, 0})); // the first deferred first
    turns.told(2, false);
    turns.told(1, true); // deferred again: behind the one deferred since
    EXPECT_EQ(turns.round(), (Order{2, 3, 0, 1}));
    turns.told(0, false);
    turns.told(1, false);
    EXPECT_EQ(turns.round(), (Order{0, 1, 2, 3}));
}

std::u16string exceptionMessage(int code) {
    return com::utf16FromUtf8(
        driver::describe(driver::DriverError::Exception, "Reading block 2, bytes 0 to 47",
                         "module 5 on 10.0.0.7:502", modbus::exceptionName(code)));
}

TEST(Turns, SilenceAndTheGatewaysWordsDeferAndNoOtherFailureDoes) {
    struct Case {
        HRESULT status;
        std::u16string message;
        bool defers;
    };
    const Case cases[] = {
        {device::kVexlonNoAnswer, u"", true},
        {device::kVexlonException, exceptionMessage(10), true},
        {device::kVexlonException, exceptionMessage(11), true},
        {device::kVexlonException, exceptionMessage(2), false},
        {device::kVexlonException, exceptionMessage(6), false},
        {device::kVexlonBadChecksum, u"", false},
        {device::kVexlonLinkBroken, u"", false},
        {S_OK, u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(com::utf8FromUtf16(c.message));
        EXPECT_EQ(commission::defersTurn(c.status, c.message), c.defers);
    }
}

} // namespace
