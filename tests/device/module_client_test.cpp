/*
 * Drives device::ModuleClient against a scripted driver component registered in-process for each
 * test. SetUp initialises the floating point environment and COM, registers the script and seeds
 * the configuration block with 0.5 as AD0.lo's bytes. TearDown drops the registration before
 * CoUninitialize. connected() builds a client, connects it to module 1 and clears the script's log
 * and calls, so each test sees only its own traffic. The tests cover connection order, reads
 * answered without an array, failures partway through a read, and the decimal separator in reading
 * and writing texts.
 */
#include "FailureOf.h"
#include "ScriptedVexlon.h"
#include "com/Utf.h"
#include "device/ConfigurationText.h"
#include "device/ModuleClient.h"
#include "device/Status.h"
#include "text/FloatingPoint.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

using testing_support::failureOf;

namespace {

// AD0.lo, the first real of block 1.
constexpr int kFirstRealOffset = 8;

class ModuleClient : public ::testing::Test {
protected:
    void SetUp() override {
        text::initFloatingPointEnvironment();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        registration = std::make_unique<testing_support::ScriptedVexlonRegistration>();
        // The rest of the block stays zero. 0.5f is 0x3F000000, written low byte first into bytes
        // 8 to 11.
        std::vector<std::uint8_t> block(device::kConfigurationReadLength);
        const auto half = std::bit_cast<std::uint32_t>(0.5f);
        for (int i = 0; i < 4; ++i)
            block[kFirstRealOffset + i] = static_cast<std::uint8_t>(half >> (8 * i));
        script().blocks[device::kConfigurationBlock] = block;
    }
    void TearDown() override {
        // The registration goes first, so the scripted component is released while COM is still
        // initialised.
        registration.reset();
        CoUninitialize();
    }

    testing_support::Script& script() { return registration->script(); }
    // A client connected to module 1, the driver's log cleared.
    device::ModuleClient connected(device::ClientChoices choices) {
        device::ModuleClient client(std::move(choices));
        // The address function is always 1 here, so every connected client talks to module 1.
        client.connect(u"tcp:127.0.0.1:1502", [] { return 1; });
        script().log.clear();
        script().calls.clear();
        return client;
    }

    std::unique_ptr<testing_support::ScriptedVexlonRegistration> registration;
};

} // namespace

TEST_F(ModuleClient, ConnectsInTheWindowsOrderAndAsksForTheAddressOnlyOnceTheTextIsTaken) {
    bool asked = false;
    auto address = [&asked] {
        asked = true;
        return 7;
    };
    device::ModuleClient client;
    // A client that was never connected refuses to read.
    EXPECT_EQ(failureOf([&] { client.readInputs(); }), u"No driver component is connected");

    // Besides the order of the calls, the log shows the address is asked only after SetConnection
    // took the text; 250 becomes the timeout.
    client.connect(u"serialPort:COM3/38400/8/2", address, 250);
    EXPECT_EQ(script().log, (std::vector<std::string>{"create #1", "SetTimeout #1 250",
                                                      "SetConnection #1 serialPort:COM3/38400/8/2",
                                                      "SetAddress #1 7"}));
    EXPECT_TRUE(asked);

    asked = false;
    script().log.clear();
    // On reconnecting, a second component is created and the first is released before
    // SetConnection. Since SetConnection fails, the address function is never called and no
    // SetAddress is logged.
    script().failures["SetConnection"] = {E_FAIL, u"Cannot open COM9"};
    EXPECT_EQ(failureOf([&] { client.connect(u"serialPort:COM9", address); }), u"Cannot open COM9");
    EXPECT_FALSE(asked);
    // The new component replaced the first, which is gone.
    EXPECT_EQ(script().log, (std::vector<std::string>{"create #2", "release #1 (services up)",
                                                      "SetConnection #2 serialPort:COM9"}));
}

TEST_F(ModuleClient, AReadAnsweredWithoutAnArrayEndsQuietlyOrFailsAsChosen) {
    // From here on, the driver's block reads come back without an array.
    script().readAnswersNoArray = true;
    struct Read {
        const char* name;
        std::function<bool(device::ModuleClient&)> read; // true when something came back
        std::u16string failure;
    };
    const Read reads[] = {
        {"configuration",
         [](auto& c) { return c.readConfiguration(u'.', [](auto&, auto&) {}).has_value(); },
         u"Reading block 1: the driver gave no bytes"},
        {"configuration bytes", [](auto& c) { return c.readConfigurationBytes().has_value(); },
         u"Reading block 1: the driver gave no bytes"},
        {"inputs", [](auto& c) { return c.readInputs([](LONG, std::int32_t) {}).has_value(); },
         u"Reading block 2: the driver gave no bytes"},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        // With failWithoutBytes false a read returns an empty optional without throwing. With true
        // it throws a message naming the block.
        device::ModuleClient quiet = connected({.failWithoutBytes = false});
        bool came = true;
        EXPECT_EQ(failureOf([&] { came = r.read(quiet); }), std::nullopt);
        EXPECT_FALSE(came);

        device::ModuleClient strict = connected({.failWithoutBytes = true});
        EXPECT_EQ(failureOf([&] { r.read(strict); }), r.failure);
        // In both cases the client stops before asking for any single value.
        EXPECT_EQ(script().logOf("GetValue"), std::vector<std::string>{}); // no value is asked for
    }
}

TEST_F(ModuleClient, AFailedValueLeavesTheTextsBeforeItDeliveredAndIsWordedByTheChoice) {
    std::vector<HRESULT> worded;
    device::ModuleClient client = connected(
        {.failWithoutBytes = true, .nameRefusedField = false, .failureMessage = [&](HRESULT s) {
             worded.push_back(s);
             return device::driverFailureMessage(s) + u"; look at the wiring";
         }});
    // The fifth GetValue fails, that is AD1.lo, so the four fields before it are delivered first.
    script().failures["GetValue"] = {device::kVexlonNoAnswer, u"Module 1 did not answer", 5};

    std::vector<std::string> delivered;
    const auto failure = failureOf([&] {
        client.readConfiguration(u'.', [&](const device::ConfigurationField& f, auto& text) {
            delivered.push_back(device::qualifiedName(f) + "=" + com::utf8FromUtf16(text));
        });
    });

    // driverFailureMessage supplies the text the script gave as error information, and the hook
    // appends its own words.
    EXPECT_EQ(failure, u"Module 1 did not answer; look at the wiring");
    EXPECT_EQ(worded, std::vector<HRESULT>{device::kVexlonNoAnswer});
    EXPECT_EQ(delivered,
              (std::vector<std::string>{"ansdelay=0", "comspeed=0", "comtout=0", "AD0.lo=0.5"}));

    // The inputs likewise, each delivered as soon as it is read.
    script().blocks[device::kInputBlock] = {0xFF, 0xFF, 0xFF, 0xFF, 42};
    script().calls.clear();
    script().failures["GetValue"].onCall = 3;
    std::vector<std::int32_t> inputs;
    EXPECT_EQ(
        failureOf([&] { client.readInputs([&](LONG, std::int32_t v) { inputs.push_back(v); }); }),
        u"Module 1 did not answer; look at the wiring");
    EXPECT_EQ(inputs, (std::vector<std::int32_t>{-1, 42}));
}

TEST_F(ModuleClient, RealsAreShownAndReadWithTheSeparatorGivenAndARefusedValueNamedAsChosen) {
    device::ModuleClient client = connected({.failWithoutBytes = true});
    for (const char16_t separator : {u'.', u','}) {
        SCOPED_TRACE(static_cast<char>(separator));
        const auto read = client.readConfiguration(separator);
        ASSERT_TRUE(read);
        // texts[3] is AD0.lo, shown with the separator passed in. The read gives 130 bytes, while
        // the write below carries only the first 128.
        EXPECT_EQ(read->texts[3], std::u16string(u"0") + separator + u"5");
        EXPECT_EQ(read->bytes.size(), 130u);

        // The texts read, written back with the same separator, give the module's bytes.
        script().writes.clear();
        std::size_t next = 0; // the texts are asked for in image order
        // next relies on writeTexts asking in image order, so texts[i] answers field i.
        client.writeTexts([&](auto&) { return read->texts.at(next++); }, false, separator);
        ASSERT_EQ(script().writes.size(), 1u);
        // All 128 bytes go in one write, as an array of VT_UI1 elements.
        EXPECT_EQ(script().writes[0].elementType, VT_UI1);
        const auto& block = script().blocks[device::kConfigurationBlock];
        EXPECT_EQ(script().writes[0].elements,
                  std::vector<int>(block.begin(), block.begin() + 128));

        // The same texts with the other separator: AD0.lo is refused before anything is sent.
        next = 0;
        EXPECT_EQ(failureOf([&] {
                      client.writeTexts([&](auto&) { return read->texts.at(next++); }, false,
                                        separator == u'.' ? u',' : u'.');
                  }),
                  u"'" + read->texts[3] + u"' is not a valid floating point value");
        EXPECT_EQ(script().writes.size(), 1u);
    }

    // A value beyond a single: the window shows the rule's message, vordctl names the field.
    script().valueOverride = [](LONG offset, LONG, VARIANT* result) {
        if (offset != kFirstRealOffset)
            return false;
        result->vt = VT_R8;
        result->dblVal = 1e300;
        return true;
    };
    // A client without nameRefusedField gives only the rule's message. With it, the field's
    // qualified name and a colon go before the message.
    EXPECT_EQ(failureOf([&] { client.readConfiguration(u'.'); }), u"Floating point overflow");
    device::ModuleClient naming = connected({.failWithoutBytes = true, .nameRefusedField = true});
    EXPECT_EQ(failureOf([&] { naming.readConfiguration(u'.'); }),
              u"AD0.lo: Floating point overflow");
}
