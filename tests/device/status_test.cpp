/*
 * Checks how statuses become failure messages. checkDriverStatus prefers the thread's error
 * information, trimmed, then the system's text for the code, then "OLE error" with the code in
 * hex, while checkSystemStatus ignores error information. Creation is checked unregistered,
 * registered, without the interface and with a failing status. Each test runs on a fresh thread,
 * so error information and COM initialisation from one test cannot reach another.
 */
#include "FailureOf.h"
#include "ScriptedVexlon.h"
#include "com/Services.h"
#include "device/Creation.h"
#include "device/Status.h"
#include "text/Failure.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

std::u16string failureOf(void (*check)(HRESULT), HRESULT status) {
    // A check that does not throw yields "(no failure)", which never equals an expected message.
    return testing_support::failureOf([&] { check(status); }).value_or(u"(no failure)");
}

template <class Body> void onFreshThread(Body body) {
    std::thread(body).join();
}

} // namespace

TEST(DriverStatus, SuccessIsZeroOrPositive) {
    EXPECT_NO_THROW(device::checkDriverStatus(S_OK));
    EXPECT_NO_THROW(device::checkDriverStatus(S_FALSE));
    // S_FALSE and 0x7FFFFFFF are positive, so they pass like S_OK; only negative statuses fail.
    EXPECT_NO_THROW(device::checkDriverStatus(0x7FFFFFFF));
}

TEST(DriverStatus, MessageComesFromErrorInfoThenSystemTextThenTheCode) {
    onFreshThread([] {
        // The trailing space, dot, space and line break are trimmed from the description.
        com::failWith(E_FAIL, u"No answer from module 1 on /dev/ttyUSB0 . \r\n");
        EXPECT_EQ(failureOf(device::checkDriverStatus, E_FAIL),
                  u"No answer from module 1 on /dev/ttyUSB0");
        // Taken once: the next failure without error information uses the system's text.
        EXPECT_EQ(failureOf(device::checkDriverStatus, E_FAIL), u"Unspecified error");
        // A description that trims to nothing falls back too.
        com::failWith(E_INVALIDARG, u" ...");
        EXPECT_EQ(failureOf(device::checkDriverStatus, E_INVALIDARG),
                  u"The parameter is incorrect");
        // 0x8004ABCD has no system text, so its hex digits are shown in capitals.
        EXPECT_EQ(failureOf(device::checkDriverStatus, hresultFromBits(0x8004ABCD)),
                  u"OLE error 8004ABCD");
    });
}

TEST(SystemStatus, IgnoresErrorInformation) {
    onFreshThread([] {
        com::failWith(REGDB_E_CLASSNOTREG, u"something else");
        EXPECT_EQ(failureOf(device::checkSystemStatus, REGDB_E_CLASSNOTREG),
                  u"Class not registered");
        EXPECT_EQ(failureOf(device::checkSystemStatus, CO_E_NOTINITIALIZED),
                  u"CoInitialize has not been called");
    });
}

TEST(Creation, FailsWithTheSystemTextOrInterfaceNotSupported) {
    onFreshThread([] {
        auto create = [] {
            std::u16string created;
            const auto failure = testing_support::failureOf([&] {
                com::ComPtr<IVexlon> driver;
                // The object is created by its name, then the interface is asked of it. An empty
                // pointer without a failure would give "empty".
                device::queryVexlon(*device::createObject(kVexlonProgId).get(), driver);
                created = driver ? u"created" : u"empty";
            });
            return failure.value_or(created);
        };
        EXPECT_EQ(create(), u"Invalid class string"); // nothing registered under the name
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        testing_support::ScriptedVexlonRegistration registration;
        EXPECT_EQ(create(), u"created");
        // The scripted object now lacks the interface, so the query fails.
        registration.script().withoutVexlon = true;
        EXPECT_EQ(create(), u"Interface not supported");
        // Creation itself now returns this status, which also has no system text.
        registration.script().creationStatus = hresultFromBits(0x80041234);
        EXPECT_EQ(create(), u"OLE error 80041234");
        // After all four attempts the script holds no references.
        EXPECT_TRUE(registration.script().references.empty()); // every instance was released
        CoUninitialize();
    });
}
