// The sweep without a command line: its order, the settings a list names, the time left as it
// reckons it, and its rules on buses played in-process, one module table a line setting.

#include "FakeTransport.h"
#include "commission/CabinetDraft.h"
#include "commission/Sweep.h"
#include "device/LineSettings.h"
#include "modbus/Frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>

using commission::FoundModule;
using commission::SweepRules;
using driver_tests::Bytes;
using driver_tests::FakeTransport;
using driver_tests::Play;

namespace {

// Pins the order the sweep walks when no list is given: the first seven settings are checked as
// texts so that a failure prints readable settings, then two fixed points further on, then every
// entry once. Changing the rate table or the common-rate list moves these positions.
TEST(SweepOrder, TheDefaultThenTheCommonRatesThenEveryOtherSettingOnce) {
    const auto order = commission::sweepOrder();
    // Asserted rather than expected, so that a short order stops the test before order[15] and
    // order.back() read past its end.
    ASSERT_EQ(order.size(), device::kModuleSettingCount);
    std::vector<std::string> first;
    for (std::size_t i = 0; i < 7; ++i)
        first.push_back(device::settingText(order[i]));
    EXPECT_EQ(first,
              (std::vector<std::string>{"38400/8/2/N", "9600/8/1/N", "9600/8/1/E", "9600/8/2/N",
                                        "19200/8/1/N", "19200/8/1/E", "19200/8/2/N"}));
    // The rest keeps the rate table's order: the slowest rates after every common one.
    EXPECT_EQ(device::settingText(order[15]), "1200/8/1/N");
    EXPECT_EQ(device::settingText(order.back()), "115200/8/2/O");
    // Each entry must be a setting the module family accepts and must occur exactly once, so the
    // sweep never asks an address twice at one setting and never opens a line at a setting no
    // module can use.
    for (const auto& s : order) {
        EXPECT_TRUE(device::isModuleSetting(s)) << device::settingText(s);
        EXPECT_EQ(std::count(order.begin(), order.end(), s), 1) << device::settingText(s);
    }
}

// The result follows the sweep order, not the order of the list. For example,
// "19200/8/1/E,9600/8/2" gives 9600/8/2/N first because that setting comes earlier in sweepOrder.
// A missing parity means N, parity letters may be lower case, a repeat is kept once, and a baud
// alone expands to its six settings.
TEST(SweepSettings, AListNarrowsTheSweepOrder) {
    const struct {
        const char* list;
        std::vector<std::string> settings;
    } cases[] = {
        {"19200/8/1/E,9600/8/2", {"9600/8/2/N", "19200/8/1/E"}},
        {"38400/8/2/n,9600/8/1/N,38400/8/2", {"38400/8/2/N", "9600/8/1/N"}},
        {"1200",
         {"1200/8/1/N", "1200/8/2/N", "1200/8/1/E", "1200/8/2/E", "1200/8/1/O", "1200/8/2/O"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // The result converts to false on failure, and problem() then holds the message, which the
        // assertion prints.
        const auto parsed = commission::parseSettings(c.list);
        ASSERT_TRUE(parsed) << parsed.problem();
        std::vector<std::string> texts;
        for (const auto& s : *parsed)
            texts.push_back(device::settingText(s));
        EXPECT_EQ(texts, c.settings);
    }
    // Each bad item follows a valid "9600,", so one bad item fails the whole list and the message
    // names only that item. The empty item stands for a trailing comma.
    for (const char* item : {"9601", "9600/7/1", "9600/8/3", "9600/8/1/X", "9600/8", "fast", ""}) {
        SCOPED_TRACE(item);
        const auto parsed = commission::parseSettings("9600," + std::string(item));
        ASSERT_FALSE(parsed);
        // The full text is compared, so rewording the message or widening the accepted rates must
        // change this expectation too.
        EXPECT_EQ(parsed.problem(),
                  "'" + std::string(item) +
                      "' is not a line setting of the module family; each setting is "
                      "BAUD/8/STOP[/PARITY] or BAUD alone, with BAUD one of 1200, 2400, 4800, "
                      "9600, 19200, 38400, 57600, 115200, STOP 1 or 2 and PARITY N, E or O");
    }
}

// Each position gives, in order, from, to, the next address, the number of settings still after
// this one, whether a module answered at this setting, whether the sweep is thorough, and the
// addresses found. Trace for case two: addresses 6 to 10 are 5, and two later settings of 10 are
// 20, giving 25. For the gateway case, 200 to 247 is 48 addresses.
TEST(FindEstimate, FollowsTheSweepsOwnRules) {
    // 1 to 10: ten addresses a setting.
    const struct {
        const char* what;
        commission::SweepPosition at;
        long left;
    } cases[] = {
        {"the first setting's first address, nine settings after it",
         {1, 10, 1, 9, false, false, {}},
         100},
        {"half way through the first of three", {1, 10, 6, 2, false, false, {}}, 25},
        {"a module answered here: the rest of this setting only",
         {1, 10, 6, 47, true, false, {3}},
         5},
        {"a module answered here, at the last address", {1, 10, 10, 47, true, false, {3}}, 1},
        {"thorough: the later settings ask only the addresses not found",
         {1, 10, 6, 2, true, true, {3, 7}},
         4 + 8 * 2},
        {"thorough: an address found at an earlier setting is passed over here too",
         {1, 10, 1, 0, false, true, {10}},
         9},
        {"the last setting's end", {1, 10, 11, 0, false, false, {}}, 0},
        {"a gateway's one line, nothing found yet", {1, 247, 200, 0, false, false, {}}, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Compared exactly, so any change to how probesLeft treats found addresses or the thorough
        // flag shows up as a count off by the passed-over addresses.
        EXPECT_EQ(commission::probesLeft(c.at), c.left);
    }
}

// Steps as "SETTING:ADDRESSES" with `*` for the first pass, "9600/8/1/N*:1,2".
std::vector<std::string> stepTexts(const std::vector<commission::SweepStep>& steps) {
    std::vector<std::string> texts;
    for (const auto& step : steps) {
        // A likely step is marked with a star so the expected strings can tell the first pass from
        // the second at the same setting.
        std::string text = device::settingText(step.setting) + (step.likely ? "*:" : ":");
        for (std::size_t i = 0; i < step.addresses.size(); ++i)
            text += (i ? "," : "") + std::to_string(step.addresses[i]);
        texts.push_back(text);
    }
    return texts;
}

// The likely addresses are asked in the given order at every setting before any other address.
// Then the remaining addresses are asked in ascending order, setting by setting. Likely addresses
// outside from..to are dropped and a repeat is kept once: with {247, 9, 1, 9} over 1 to 3, only 1
// remains. When every address is likely, no second pass is made.
TEST(SweepSteps, TheLikelyAddressesAtEverySettingThenTheRestWithoutRepeats) {
    const auto two = *commission::parseSettings("9600/8/1/N,19200/8/1/E");
    const struct {
        const char* what;
        std::vector<int> likely;
        int from, to;
        std::vector<std::string> steps;
    } cases[] = {
        {"the likely ones in their order, then the rest ascending",
         {5, 2},
         1,
         6,
         {"9600/8/1/N*:5,2", "19200/8/1/E*:5,2", "9600/8/1/N:1,3,4,6", "19200/8/1/E:1,3,4,6"}},
        {"none likely: one pass", {}, 1, 3, {"9600/8/1/N:1,2,3", "19200/8/1/E:1,2,3"}},
        {"likely ones out of range are not asked, a repeat once",
         {247, 9, 1, 9},
         1,
         3,
         {"9600/8/1/N*:1", "19200/8/1/E*:1", "9600/8/1/N:2,3", "19200/8/1/E:2,3"}},
        {"every address likely: no second pass",
         {2, 1},
         1,
         2,
         {"9600/8/1/N*:2,1", "19200/8/1/E*:2,1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stepTexts(commission::sweepSteps(two, c.likely, c.from, c.to)), c.steps);
    }
    // Over the whole order every address is asked once at every setting.
    const auto all =
        commission::sweepSteps(commission::sweepOrder(), commission::likelyAddresses({17}), 1, 247);
    // A multiset, so that an address asked twice at one setting raises the count above 247 while
    // the set of distinct addresses stays at 247.
    std::map<std::string, std::multiset<int>> asked;
    for (const auto& step : all)
        asked[device::settingText(step.setting)].insert(step.addresses.begin(),
                                                        step.addresses.end());
    ASSERT_EQ(asked.size(), device::kModuleSettingCount);
    for (const auto& [setting, addresses] : asked) {
        SCOPED_TRACE(setting);
        ASSERT_EQ(addresses.size(), 247u);
        EXPECT_EQ(std::set<int>(addresses.begin(), addresses.end()).size(), 247u);
    }
    EXPECT_EQ(stepTexts({all.front()}), (std::vector<std::string>{"38400/8/2/N*:17,1,2,247"}));
    // One likely step and one step of the rest for every setting, so neither pass is split or
    // merged per setting.
    EXPECT_EQ(all.size(), 2 * device::kModuleSettingCount);
}

// Addresses keep the order they are written in, ranges expand in ascending order and a repeat is
// kept once: "10-12,3,11" gives 10, 11, 12, 3. "1-1" is a range of one.
TEST(SweepSteps, ALikelyListTakesAddressesAndRangesAndNamesWhatItCannotTake) {
    const struct {
        const char* list;
        std::vector<int> addresses;
    } good[] = {
        {"5", {5}},
        {"10-12,3,11", {10, 11, 12, 3}},
        {"247,1-1", {247, 1}},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.list);
        const auto parsed = commission::parseAddresses(c.list);
        ASSERT_TRUE(parsed) << parsed.problem();
        EXPECT_EQ(*parsed, c.addresses);
    }
    // Each item follows a valid "7,", so the message names the bad item alone. The items cover out
    // of range, a reversed range, a range open at either end, a non-number, an empty item and a
    // fraction.
    for (const char* item : {"0", "248", "9-2", "x", "", "3-", "-4", "1.5"}) {
        SCOPED_TRACE(item);
        const auto parsed = commission::parseAddresses("7," + std::string(item));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.problem(), "'" + std::string(item) +
                                        "' is no address: each item is an address or FROM-TO, "
                                        "from 1 to 247, FROM not above TO, as in 1,2,10-20");
    }
}

// A serial target matches a bus by its device path whatever setting either names. A tcp target
// matches only on the same host and port. A target matching no bus gets the addresses of every
// bus, merged and ascending.
TEST(SweepSteps, ACabinetGivesTheAddressesOfTheBusSweptOrOfEveryBusWhenNoneIsIt) {
    const auto cabinet = plan::parseCabinet(R"(name = "hall"
[buses.a]
connection = "serialPort:/dev/ttyUSB0/19200/8/1/E"
[buses.b]
connection = "tcp:127.0.0.1:1502"
[[modules]]
tag = "A9"
bus = "a"
address = 9
configuration = "a9.conf"
[[modules]]
tag = "A3"
bus = "a"
address = 3
configuration = "a3.conf"
[[modules]]
tag = "B5"
bus = "b"
address = 5
configuration = "b5.conf"
)",
                                            "/site/hall.toml");
    // Checked before *cabinet is read below; the path argument is only the name the cabinet is
    // given.
    ASSERT_TRUE(cabinet) << cabinet.problem();
    const struct {
        const char* link;
        std::vector<int> addresses;
    } cases[] = {
        {"/dev/ttyUSB0", {3, 9}}, // a port alone, at another setting than the file's
        {"serialPort:/dev/ttyUSB0/9600/8/1", {3, 9}},
        {"tcp:127.0.0.1:1502", {5}},
        {"/dev/ttyUSB7", {3, 5, 9}}, // no bus of the file: every one's
        {"tcp:127.0.0.1:1503", {3, 5, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // parseTarget is dereferenced unchecked, so each link in the cases must parse.
        EXPECT_EQ(commission::cabinetAddresses(*cabinet, *commission::parseTarget(c.link)),
                  c.addresses);
    }
}

// Here a position is built from a step, an index into that step's addresses, and the span of steps
// after it. With settings 1 to 10 and 1, 2 likely, there are 3 steps of 2 and 3 steps of 8, so 30
// probes in all. In the thorough case, step 1 less the found 2 leaves 1, step 2 likewise leaves 1,
// and three second-pass steps less 5 leave 7 each, giving 1 + 1 + 21.
TEST(FindEstimate, AfterALikelyAnswerOnlyThatSettingsSecondPassIsLeft) {
    const auto settings = *commission::parseSettings("9600/8/1/N,19200/8/1/N,38400/8/1/N");
    // 1 to 10 with 1 and 2 likely: steps of 2 at three settings, then of 8.
    const auto steps = commission::sweepSteps(settings, {1, 2}, 1, 10);
    // The indices in the cases assume this exact layout of six steps.
    ASSERT_EQ(steps.size(), 6u);
    const struct {
        const char* what;
        std::size_t step, next;
        bool foundHere, thorough;
        std::vector<int> found;
        long left;
    } cases[] = {
        {"the very start", 0, 0, false, false, {}, 30},
        {"the first pass's second setting, at its last address",
         1,
         1,
         false,
         false,
         {},
         1 + 2 + 24},
        {"found at a likely address: the rest of this setting only", 1, 1, true, false, {2}, 1 + 8},
        {"found in the second pass: the rest of its step", 4, 3, true, false, {5}, 5},
        {"thorough: later steps without what was found", 1, 0, true, true, {2, 5}, 1 + 1 + 7 * 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The steps after the current one: with step 1, the span starts at steps[2].
        const std::span<const commission::SweepStep> later(steps.begin() + c.step + 1, steps.end());
        EXPECT_EQ(commission::probesLeft(
                      {steps[c.step], c.next, later, c.foundHere, c.thorough, c.found}),
                  c.left);
    }
}

// The target's name keeps the text exactly as typed. Sweeping at its own setting gives a single
// setting: the one the text names, or 38400/8/2/N for a bare port. The answer delay is carried
// through unchanged, and the line is listened to after it is set.
TEST(SweepTarget, ATextKeepsItsNameAndAtItsOwnSettingSweepsThatAlone) {
    const struct {
        const char* text;
        const char* setting;
    } cases[] = {
        {"serialPort:/dev/ttyUSB0/19200/8/1/E", "19200/8/1/E"},
        {"/dev/ttyUSB0", "38400/8/2/N"}, // a port alone: the window's default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto target = commission::parseTarget(c.text);
        ASSERT_TRUE(target) << target.problem();
        EXPECT_EQ(target->name, c.text);
        const SweepRules rules = commission::rulesAtOwnSetting(*target, 40);
        ASSERT_EQ(rules.settings.size(), 1u);
        EXPECT_EQ(device::settingText(rules.settings[0]), c.setting);
        // After the call the target's given setting exists and equals the one setting swept, for
        // the bare port as well.
        ASSERT_TRUE(target->given);
        EXPECT_EQ(*target->given, rules.settings[0]);
        EXPECT_EQ(rules.answerDelayMilliseconds, 40);
        EXPECT_TRUE(rules.listenAfterSetting);
    }
    const auto none = commission::parseTarget("ttyUSB0");
    ASSERT_FALSE(none);
    // rfind with position 0 tests only that the message starts with this prefix; the rest of the
    // text may change freely.
    EXPECT_EQ(none.problem().rfind("'ttyUSB0' names no link: ", 0), 0u) << none.problem();
}

// A serial bus played in-process: what answers at each line setting, and what was asked.
struct FakeBus {
    // Per setting text, the bytes an address gives back to the sweep's read; none: silence.
    std::map<std::string, std::function<Bytes(int unit, const Bytes& request)>> at;
    // Copied into each transport's Play, so every link opened on this bus hangs up while an answer
    // is awaited.
    bool hangsUp = false;
    std::vector<std::string> opened;               // the settings a link was made at
    std::map<std::string, std::vector<int>> asked; // the units asked at each setting
};

// The answer of a module of type 18, revision 1 to the read of bytes 128 and 129.
Bytes trailAnswer(int unit) {
    // The PDU is the function code, then a byte count of 2, then one register word; frameAdu adds
    // the unit and the RTU checksum.
    Bytes pdu{modbus::kReadHoldingRegisters, 2};
    modbus::appendWord(pdu, 18 | 1 << 8); // byte 128 is the register's low byte
    return modbus::frameAdu(modbus::Framing::Rtu, unit, pdu);
}

// Modules at `addresses` answering cleanly.
std::function<Bytes(int, const Bytes&)> modulesAt(std::set<int> addresses) {
    // The set is captured by value, so the function outlives its argument. Any unit not in the set
    // gets empty bytes, which the fake plays as silence.
    return [addresses](int unit, const Bytes&) {
        return addresses.contains(unit) ? trailAnswer(unit) : Bytes{};
    };
}

std::string settingOf(const driver::Link& link) {
    // std::get throws if the link is not serial; every bus in this file is serial.
    const auto& serial = std::get<driver::SerialLink>(link);
    return device::settingText({serial.baud, serial.dataBits, serial.stopBits, serial.parity});
}

// Makes each link's transport from the bus its device names.
commission::TransportMaker playing(std::map<std::string, FakeBus*> buses) {
    // buses.at throws for a device with no bus in the map, so a test that opens an unlisted port
    // fails loudly rather than sweeping nothing.
    return [buses](const driver::Link& link) {
        FakeBus& bus = *buses.at(std::get<driver::SerialLink>(link).device);
        const std::string setting = settingOf(link);
        // Recorded for every link made, in order, so reopening a setting in a second pass shows up
        // as a repeat.
        bus.opened.push_back(setting);
        auto play = std::make_shared<Play>();
        play->hangUpWhileAwaited = bus.hangsUp;
        // The bus is held by reference, so each FakeBus must outlive the sweep; the setting is
        // copied so each link answers at the setting it was opened with.
        play->module = [&bus, setting](const Bytes& request) {
            const int unit = modbus::unitOf(modbus::Framing::Rtu, request);
            // The unit is recorded before the lookup, so units asked at a setting that answers
            // nothing are still counted.
            bus.asked[setting].push_back(unit);
            const auto module = bus.at.find(setting);
            return module == bus.at.end() ? Bytes{} : module->second(unit, request);
        };
        return std::make_unique<FakeTransport>(modbus::Framing::Rtu, play);
    };
}

SweepRules rulesFor(const char* settings, int from, int to) {
    SweepRules rules;
    rules.from = from;
    rules.to = to;
    rules.settings = *commission::parseSettings(settings);
    // Kept small so that the silent addresses in these sweeps cost little time.
    rules.answerDelayMilliseconds = 1; // silence costs the fake this much
    return rules;
}

// Sweeps the one bus `bus` played on /dev/ttyFAKE0.
commission::Findings::Snapshot sweepOne(
    FakeBus& bus, const SweepRules& rules,
    const std::function<bool()>& stop = [] { return false; }) {
    // One bus; expect is passed through so that tests setting it can end the sweep early.
    commission::Findings findings(1, rules.expect);
    commission::sweepBus(0, *commission::parseTarget("/dev/ttyFAKE0"), rules, findings, stop,
                         playing({{"/dev/ttyFAKE0", &bus}}));
    return findings.snapshot();
}

std::vector<int> addressesOf(const commission::Findings::Snapshot& s) {
    std::vector<int> addresses;
    for (const auto& m : s.modules)
        addresses.push_back(m.address);
    return addresses;
}

// Without thorough, the first setting that answers ends the bus: 38400 is never opened and two
// settings count as tried. With thorough, every setting is swept, and at 38400 only the addresses
// not yet found (1, 2, 4, 6) are asked, so 3 is reported once. A module's connection carries the
// setting it answered at, while the bus keeps the target's text.
TEST(Sweep, ASettingThatFindsAModuleEndsTheBusUnlessThorough) {
    for (const bool thorough : {false, true}) {
        SCOPED_TRACE(thorough ? "thorough" : "not thorough");
        FakeBus bus;
        bus.at["19200/8/1/E"] = modulesAt({3, 5});
        bus.at["38400/8/1/N"] = modulesAt({3, 6}); // 3 again: one module heard at both
        SweepRules rules = rulesFor("9600/8/1/N,19200/8/1/E,38400/8/1/N", 1, 6);
        rules.thorough = thorough;
        const auto found = sweepOne(bus, rules);
        ASSERT_EQ(found.buses.size(), 1u);
        EXPECT_TRUE(found.buses[0].complete);
        EXPECT_TRUE(found.buses[0].failure.empty()) << found.buses[0].failure;
        EXPECT_EQ(found.buses[0].connection, "/dev/ttyFAKE0");
        ASSERT_FALSE(found.modules.empty());
        EXPECT_EQ(found.modules[0].connection, "serialPort:/dev/ttyFAKE0/19200/8/1/E");
        EXPECT_EQ(found.modules[0].type, 18);
        EXPECT_EQ(found.modules[0].revision, 1);
        EXPECT_FALSE(found.modules[0].late);
        if (!thorough) {
            EXPECT_EQ(bus.opened, (std::vector<std::string>{"9600/8/1/N", "19200/8/1/E"}));
            EXPECT_EQ(found.buses[0].settingsTried, 2);
            EXPECT_EQ(addressesOf(found), (std::vector<int>{3, 5}));
        } else {
            EXPECT_EQ(found.buses[0].settingsTried, 3);
            // What was found at an earlier setting is not asked again.
            EXPECT_EQ(bus.asked["38400/8/1/N"], (std::vector<int>{1, 2, 4, 6}));
            EXPECT_EQ(addressesOf(found), (std::vector<int>{3, 5, 6}));
        }
    }
}

// With expect at 1 the bus ends right after address 2 answers, so only 1 and 2 are asked, and the
// bus is reported as incomplete without a failure. The stop predicate turns true once three units
// are asked and no fourth is asked, so it is consulted before each request. The second setting is
// then never opened.
TEST(Sweep, EnoughFoundOrAStopEndsTheBusWhereItStands) {
    FakeBus expecting;
    expecting.at["9600/8/1/N"] = modulesAt({2, 6});
    SweepRules rules = rulesFor("9600/8/1/N", 1, 8);
    rules.expect = 1;
    const auto enough = sweepOne(expecting, rules);
    EXPECT_EQ(addressesOf(enough), (std::vector<int>{2}));
    EXPECT_EQ(expecting.asked["9600/8/1/N"], (std::vector<int>{1, 2}));
    EXPECT_FALSE(enough.buses[0].complete);
    EXPECT_TRUE(enough.buses[0].failure.empty());

    FakeBus stopped;
    stopped.at["9600/8/1/N"] = modulesAt({2, 6});
    const auto stop = [&stopped] { return stopped.asked["9600/8/1/N"].size() >= 3; };
    const auto cut = sweepOne(stopped, rulesFor("9600/8/1/N,19200/8/1/N", 1, 8), stop);
    EXPECT_EQ(addressesOf(cut), (std::vector<int>{2}));
    EXPECT_EQ(stopped.asked["9600/8/1/N"], (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(stopped.opened, (std::vector<std::string>{"9600/8/1/N"}));
    EXPECT_FALSE(cut.buses[0].complete);
}

// Unit 4 answers in the shape of a frame whose checksum fails. It is asked three times in all,
// then reported as a collision rather than a module, and the sweep moves on to 5. The collision
// produces no hint.
TEST(Sweep, AnswersThatFailTheirChecksumEveryTimeAreNamedACollision) {
    FakeBus bus;
    bus.at["9600/8/1/N"] = [](int unit, const Bytes&) {
        Bytes answer = unit == 2 || unit == 4 ? trailAnswer(unit) : Bytes{};
        if (unit == 4)
            answer.back() ^= 0x5a;
        return answer;
    };
    const auto found = sweepOne(bus, rulesFor("9600/8/1/N", 1, 5));
    EXPECT_EQ(addressesOf(found), (std::vector<int>{2}));
    ASSERT_EQ(found.collisions.size(), 1u);
    EXPECT_EQ(found.collisions[0].address, 4);
    EXPECT_EQ(found.collisions[0].connection, "serialPort:/dev/ttyFAKE0/9600/8/1/N");
    // What was heard, no more: what to do next is the front end's.
    EXPECT_EQ(found.collisions[0].why, "two modules may share address 4: its answers framed as "
                                       "an answer but failed their checksum 3 times at "
                                       "9600/8/1/N");
    // Asked once, then twice again; the neighbours once each.
    EXPECT_EQ(bus.asked["9600/8/1/N"], (std::vector<int>{1, 2, 3, 4, 4, 4, 5}));
    EXPECT_TRUE(found.hints.empty());
}

// A partial frame at 9600/8/1/N moves the other 9600 settings ahead of 19200. 9600/8/1/O is
// therefore opened next, and finding the module there ends the bus before 19200 is ever opened.
// The partial frame is reported as a hint with detail, not as a collision.
TEST(Sweep, BytesThatMakeNoFrameBringTheRestOfTheirRateForward) {
    FakeBus bus;
    // A start of an answer that never becomes one, as a module at another framing leaves.
    bus.at["9600/8/1/N"] = [](int unit, const Bytes&) {
        // Unit, function code and byte count only: no data and no checksum ever follow.
        return unit == 4 ? Bytes{4, modbus::kReadHoldingRegisters, 2} : Bytes{};
    };
    bus.at["9600/8/1/O"] = modulesAt({4});
    const auto found = sweepOne(bus, rulesFor("9600/8/1/N,19200/8/1/N,9600/8/1/O", 1, 5));
    EXPECT_EQ(bus.opened, (std::vector<std::string>{"9600/8/1/N", "9600/8/1/O"}));
    EXPECT_EQ(addressesOf(found), (std::vector<int>{4}));
    EXPECT_TRUE(found.collisions.empty());
    ASSERT_EQ(found.hints.size(), 1u);
    EXPECT_EQ(found.hints[0].address, 4);
    EXPECT_EQ(found.hints[0].why, "bytes that make no frame at address 4: something is there at "
                                  "a nearby setting; the other parities and stop bits at 9600 "
                                  "baud go next");
    EXPECT_FALSE(found.hints[0].detail.empty());
}

// Sweeps `bus` as /dev/ttyFAKE0 with `likely` asked first.
commission::Findings::Snapshot sweepLikely(FakeBus& bus, const SweepRules& rules,
                                           std::vector<int> likely) {
    auto target = *commission::parseTarget("/dev/ttyFAKE0");
    // Set after parsing, so the likely addresses come from here and not from the link text.
    target.likely = std::move(likely);
    commission::Findings findings(1, rules.expect);
    commission::sweepBus(
        0, target, rules, findings, [] { return false; }, playing({{"/dev/ttyFAKE0", &bus}}));
    return findings.snapshot();
}

// 2 answers at 19200 during the first pass, so that setting becomes the bus's. Its remaining
// addresses 1, 3 and 4 are asked there alone, and 38400 is never opened. settingsTried counts 9600
// and 19200 only.
TEST(Sweep, ALikelyAddressFoundAtASettingMakesItTheBussAndTheRestIsAskedThereAlone) {
    FakeBus bus;
    bus.at["19200/8/1/N"] = modulesAt({2, 4});
    const auto found =
        sweepLikely(bus, rulesFor("9600/8/1/N,19200/8/1/N,38400/8/1/N", 1, 5), {5, 2});
    EXPECT_EQ(addressesOf(found), (std::vector<int>{2, 4}));
    EXPECT_EQ(bus.asked["9600/8/1/N"], (std::vector<int>{5, 2}));
    // The first pass's two, then the rest once: 2 and 5 are not asked again.
    EXPECT_EQ(bus.asked["19200/8/1/N"], (std::vector<int>{5, 2, 1, 3, 4}));
    EXPECT_EQ(bus.asked.count("38400/8/1/N"), 0u);
    EXPECT_TRUE(found.buses[0].complete);
    EXPECT_EQ(found.buses[0].settingsTried, 2);

    // A module at no likely address: every setting's likely ones, then the full sweep.
    FakeBus elsewhere;
    elsewhere.at["38400/8/1/N"] = modulesAt({3});
    SweepRules rules = rulesFor("9600/8/1/N,19200/8/1/N,38400/8/1/N", 1, 4);
    // No likely address answers, so the first pass opens all three settings and the second pass
    // opens them again. settingsTried still counts three settings, not six openings.
    const auto late = sweepLikely(elsewhere, rules, {1, 2});
    EXPECT_EQ(addressesOf(late), (std::vector<int>{3}));
    EXPECT_EQ(elsewhere.opened,
              (std::vector<std::string>{"9600/8/1/N", "19200/8/1/N", "38400/8/1/N", "9600/8/1/N",
                                        "19200/8/1/N", "38400/8/1/N"}));
    EXPECT_EQ(elsewhere.asked["38400/8/1/N"], (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(late.buses[0].settingsTried, 3);

    // --expect ends the bus at the likely answer itself.
    FakeBus expecting;
    expecting.at["19200/8/1/N"] = modulesAt({2, 4});
    // The rules from the previous case are reused with only expect changed, so the range stays 1
    // to 4.
    rules.expect = 1;
    const auto enough = sweepLikely(expecting, rules, {2});
    EXPECT_EQ(addressesOf(enough), (std::vector<int>{2}));
    EXPECT_EQ(expecting.asked["19200/8/1/N"], (std::vector<int>{2}));
    EXPECT_FALSE(enough.buses[0].complete);
}

// Both buses are swept at once, with a callback every 5 milliseconds. Across all calls, the fresh
// lists together name each found module exactly once, in address order, and the last call sees
// every bus done. The bus whose link hangs up fails after its first request, with a failure
// message from the transport; the other bus completes unaffected.
TEST(SweepLinks, EveryBusAtOnceEachModuleToldOnceAndABrokenLinkEndsOnlyItsOwn) {
    FakeBus good, broken;
    good.at["9600/8/1/N"] = modulesAt({2, 3});
    broken.hangsUp = true;
    const std::vector targets{*commission::parseTarget("/dev/ttyFAKE0"),
                              *commission::parseTarget("/dev/ttyFAKE1")};
    std::vector<FoundModule> told;
    int calls = 0;
    bool lastSawAllDone = false;
    const auto all = commission::sweepLinks(
        targets, rulesFor("9600/8/1/N", 1, 4), [] { return false; },
        [&](const std::vector<FoundModule>& fresh, const commission::Findings::Snapshot& now) {
            ++calls;
            told.insert(told.end(), fresh.begin(), fresh.end());
            lastSawAllDone = std::all_of(now.progress.begin(), now.progress.end(),
                                         [](const auto& p) { return p.done; });
        },
        std::chrono::milliseconds(5),
        playing({{"/dev/ttyFAKE0", &good}, {"/dev/ttyFAKE1", &broken}}));
    EXPECT_GE(calls, 1);
    EXPECT_TRUE(lastSawAllDone);
    EXPECT_EQ(addressesOf(all), (std::vector<int>{2, 3}));
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].address, 2);
    EXPECT_EQ(told[1].address, 3);
    ASSERT_EQ(all.buses.size(), 2u);
    EXPECT_EQ(all.buses[0].connection, "/dev/ttyFAKE0");
    EXPECT_TRUE(all.buses[0].complete);
    // The progress entry counts modules found on the first bus, matching the two told.
    EXPECT_EQ(all.progress[0].found, 2);
    EXPECT_EQ(all.buses[1].connection, "/dev/ttyFAKE1");
    EXPECT_FALSE(all.buses[1].complete);
    EXPECT_TRUE(all.buses[1].opened);
    EXPECT_NE(all.buses[1].failure.find("the fake went"), std::string::npos)
        << all.buses[1].failure;
    EXPECT_EQ(broken.asked["9600/8/1/N"], (std::vector<int>{1}));
}

TEST(CabinetDraft, OneBusAConnectionInTheOrderFoundEachModuleTaggedByBusAndAddress) {
    const std::string a = "serialPort:/dev/ttyA/9600/8/1/N", b = "tcp:127.0.0.1:1502";
    // Each entry gives the bus index, connection, address, type and revision, then two more
    // values. The third module has no type or revision, and its last flag is set.
    const std::vector<FoundModule> found{{1, b, 7, 19, 2, 1.0, false},
                                         {0, a, 3, 18, 1, 1.0, false},
                                         {1, b, 2, std::nullopt, std::nullopt, 1.0, true},
                                         {0, a, 1, 18, 1, 1.0, false}};
    // The cabinet name comes from the file's stem, and the configuration folder is that name plus
    // "-configurations".
    const auto draft = commission::draftCabinet(found, "/site/hall.toml");
    EXPECT_EQ(draft.cabinet.path, "/site/hall.toml");
    EXPECT_EQ(draft.cabinet.name, "hall");
    EXPECT_EQ(draft.folder, "hall-configurations");
    ASSERT_EQ(draft.cabinet.buses.size(), 2u);
    // Buses are numbered from 1 by bus index, not by the order of the list: bus index 0
    // (connection a) is bus-1, though a module of bus index 1 comes first.
    EXPECT_EQ(draft.cabinet.buses[0].name, "bus-1");
    EXPECT_EQ(draft.cabinet.buses[0].connection, a);
    EXPECT_EQ(draft.cabinet.buses[1].name, "bus-2");
    EXPECT_EQ(draft.cabinet.buses[1].connection, b);
    std::vector<std::string> tags, files;
    for (const auto& m : draft.cabinet.modules) {
        tags.push_back(m.tag);
        files.push_back(m.configuration);
    }
    // Modules are sorted by bus, then by address, and tagged as bus name, dot, address. Each
    // configuration file is the tag plus ".conf" in the folder.
    EXPECT_EQ(tags, (std::vector<std::string>{"bus-1.1", "bus-1.3", "bus-2.2", "bus-2.7"}));
    EXPECT_EQ(files[3], "hall-configurations/bus-2.7.conf");
    EXPECT_EQ(draft.cabinet.modules[3].type, 19);
    EXPECT_EQ(draft.cabinet.modules[3].revision, 2);
    // A module found without a type keeps its type empty in the draft.
    EXPECT_FALSE(draft.cabinet.modules[2].type);
}

} // namespace
