// What listen makes of frames, on frames and times the tests choose: values named as the
// module names them, exchanges told in its terms, the counts per unit, and detect's choice.

#include "commission/Heard.h"
#include "device/ConfigurationText.h"
#include "modbus/Frame.h"
#include "modbus/RegisterMap.h"
#include "modbus/Request.h"

#include <gtest/gtest.h>

#include <map>

using commission::HeardEvent;
using commission::HeardValue;
using modbus::HeardClock;
using modbus::HeardFrame;
using namespace std::chrono_literals;

namespace {

using Values = std::map<std::string, std::string>;

// Builds a name-to-text map from the heard values and fails the test if any name comes twice; on a
// duplicate, emplace keeps the first text, so the map compares only the first reading.
Values named(const std::vector<HeardValue>& values) {
    Values out;
    for (const auto& v : values)
        EXPECT_TRUE(out.emplace(v.name, v.text).second) << "named twice: " << v.name;
    return out;
}

// Keeps the values' order and any duplicates, which the map from named() would lose.
std::vector<std::string> namesOf(const std::vector<HeardValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values)
        out.push_back(v.name);
    return out;
}

// The registers that hold `bytes` of a block from byte 0.
std::vector<std::uint16_t> registersOf(const std::vector<std::uint8_t>& bytes) {
    // Rounds up so that an odd last byte still gets a register of its own; the 130 configuration
    // bytes give 65 registers, the count read at 1000 further down.
    std::vector<std::uint16_t> registers((bytes.size() + 1) / 2);
    // The expectations on registers 1002, 1064 and the outputs assume byte 2k lands in the low
    // half of register k and byte 2k+1 in the high half.
    modbus::bytesIntoRegisters(registers, 0, bytes);
    return registers;
}

// A configuration as a technician would type it, packed as the window packs it.
std::vector<std::uint8_t> configurationBytes(const std::map<std::string, std::u16string>& texts) {
    const auto image = device::imageFromTexts(
        [&](const device::ConfigurationField& field) {
            // Fields are looked up by their qualified name, such as "AD0.lo", so the map keys must
            // use the same spelling.
            const auto it = texts.find(device::qualifiedName(field));
            // Any field the test does not type is given "0", which is why AD5.lo is expected to
            // read back as "0".
            return it == texts.end() ? std::u16string(u"0") : it->second;
        },
        true, u'.');
    std::vector<std::uint8_t> bytes(image.begin(), image.end());
    // These two bytes become register 64 of the block, heard as register 1064.
    bytes.push_back(0x12); // the module's own two bytes after the image
    bytes.push_back(0x34);
    return bytes;
}

TEST(HeardValues, AWholeConfigurationReadShowsEveryFieldAsTheWindowDoes) {
    const std::map<std::string, std::u16string> typed{
        {"ansdelay", u"10"}, {"comspeed", u"3"},     {"comtout", u"1000"},
        {"AD0.lo", u"0.5"},  {"AD11.hi", u"-12.25"}, {"AD4.tflt", u"300"},
    };
    std::string block;
    // The configuration block starts at register 1000, so register k of the packed bytes is heard
    // as 1000 + k.
    const auto values = commission::valuesOf(1000, registersOf(configurationBytes(typed)), block);
    EXPECT_EQ(block, "configuration");
    const Values got = named(values);
    for (const auto& [name, text] : typed)
        EXPECT_EQ(got.at(name), std::string(text.begin(), text.end())) << name;
    EXPECT_EQ(got.at("AD5.lo"), "0");
    // The signature (bytes 4 to 7, "FLSH") and the module's own bytes are no field.
    EXPECT_EQ(got.at("register 1002"), std::to_string('F' | 'L' << 8));
    EXPECT_EQ(got.at("register 1064"), std::to_string(0x12 | 0x34 << 8));
    // The three values that are not fields are the two signature registers 1002 and 1003 and the
    // module's own register 1064.
    EXPECT_EQ(values.size(), device::kConfigurationFieldCount + 3);
    // In the order the fields lie: the settings first, the last filter value last but one.
    EXPECT_EQ(values.front().name, "ansdelay");
    // The module's register 1064 lies after the last filter value, so it is the last entry.
    EXPECT_EQ(values[values.size() - 2].name, "AD11.tflt");
}

// A value is named only when the read covers all of its registers; a register that holds only part
// of a value, or lies outside every block, is shown raw as "register N".
TEST(HeardValues, PartsOfBlocksNameWhatTheyHoldWhole) {
    std::vector<std::uint8_t> inputs(device::kInputReadLength);
    const std::int32_t ad1 = -70000, ad11 = 2147483647;
    for (int i = 0; i < 4; ++i) {
        // Writes AD1, the second four-byte input, into bytes 4 to 7, least significant byte first.
        inputs[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(ad1) >> (8 * i));
        // Bytes 44 to 47 hold AD11, the twelfth input, so the 48 input bytes span 24 registers,
        // 2000 to 2023.
        inputs[44 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(ad11) >> (8 * i));
    }
    const auto inputRegisters = registersOf(inputs);
    std::vector<std::uint8_t> outputs(device::kOutputBlockLength);
    outputs[48] = 0xFF; // DA0 = -1
    // Byte 49 is DA1, read as the signed byte 127; the outputs are one signed byte each, from byte
    // 48 on.
    outputs[49] = 0x7F;
    outputs[53] = 0x80; // DA5 = -128
    // Byte 48 lies in register 24 of the outputs block, which is why the outputs cases start at
    // register 3024.
    const auto outputRegisters = registersOf(outputs);
    // In these packed bytes, config[1] is the register that holds comtout, as the "comtout alone"
    // case relies on.
    const auto config = registersOf(configurationBytes({{"comtout", u"500"}}));

    // Each case gives the first register, the registers heard from it, and the block name and
    // named values valuesOf is expected to report.
    const struct {
        const char* what;
        int first;
        std::vector<std::uint16_t> registers;
        const char* block;
        Values values;
    } cases[] = {
        {"all inputs",
         2000,
         inputRegisters,
         "inputs",
         {{"AD0", "0"},
          {"AD1", "-70000"},
          {"AD2", "0"},
          {"AD3", "0"},
          {"AD4", "0"},
          {"AD5", "0"},
          {"AD6", "0"},
          {"AD7", "0"},
          {"AD8", "0"},
          {"AD9", "0"},
          {"AD10", "0"},
          {"AD11", "2147483647"}}},
        {"half an input",
         2003,
         {inputRegisters[3]},
         "inputs",
         {{"register 2003", std::to_string(inputRegisters[3])}}},
        {"the outputs",
         3024,
         {outputRegisters.begin() + 24, outputRegisters.end()},
         "outputs",
         {{"DA0", "-1"},
          {"DA1", "127"},
          {"DA2", "0"},
          {"DA3", "0"},
          {"DA4", "0"},
          {"DA5", "-128"}}},
        {"comtout alone", 1001, {config[1]}, "configuration", {{"comtout", "500"}}},
        {"half a real", 1004, {config[4]}, "configuration", {{"register 1004", "0"}}},
        {"past the inputs",
         2023,
         {inputRegisters[23], 9},
         "inputs",
         {{"register 2023", std::to_string(inputRegisters[23])}, {"register 2024", "9"}}},
        {"no block's registers",
         5000,
         {7, 65535},
         "",
         {{"register 5000", "7"}, {"register 5001", "65535"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from a non-empty string shows that valuesOf always sets the block, clearing it
        // to "" when no block holds the registers.
        std::string block = "stale";
        // The names must match exactly, so a value reported both whole and raw would fail here.
        EXPECT_EQ(named(commission::valuesOf(c.first, c.registers, block)), c.values);
        EXPECT_EQ(block, c.block);
    }
}

// Wraps a PDU in an RTU ADU for the given unit, so the unit becomes byte 0 and the function code
// byte 1.
std::vector<std::uint8_t> rtu(int unit, const std::vector<std::uint8_t>& pdu) {
    return modbus::frameAdu(modbus::Framing::Rtu, unit, pdu);
}

HeardFrame frame(HeardFrame::Kind kind, std::vector<std::uint8_t> bytes,
                 HeardClock::time_point at) {
    HeardFrame f;
    f.kind = kind;
    f.bytes = std::move(bytes);
    f.start = f.end = at;
    // Unit and function are taken from the first two bytes, or -1 when they are missing; {0x05,
    // 0x03} gives unit 5 and function 3.
    f.unit = f.bytes.empty() ? -1 : f.bytes[0];
    // Both start and end are set to the same instant, so a frame built here has no duration.
    f.function = f.bytes.size() > 1 ? f.bytes[1] : -1;
    return f;
}

// A request and the module's answer to it, as the simulator would give it.
modbus::HeardExchange exchange(int unit, const std::vector<std::uint8_t>& requestPdu,
                               std::span<const std::uint16_t> read, HeardClock::time_point at,
                               std::optional<int> exception = std::nullopt) {
    modbus::HeardExchange e;
    // The request is stamped at `at` and the answer 4 ms later, matching the answerTime set below.
    e.request = frame(HeardFrame::Kind::Request, rtu(unit, requestPdu), at);
    std::vector<std::uint8_t> answer;
    // An exception answer echoes the request's function code, taken from the first PDU byte.
    if (exception)
        modbus::appendExceptionPdu(answer, requestPdu[0], *exception);
    else
        modbus::appendAnswerPdu(answer, modbus::parseRequest(requestPdu), read);
    e.answer = frame(exception ? HeardFrame::Kind::Exception : HeardFrame::Kind::Answer,
                     rtu(unit, answer), at + 4ms);
    // Tests that need other answer times overwrite this field and leave the frame stamps as they
    // are.
    e.answerTime = 4ms;
    return e;
}

TEST(HeardEvents, ExchangesToldInTheModulesTerms) {
    const HeardClock::time_point t0{};
    const std::vector<std::uint16_t> inputs(24, 0);
    // A read of 24 registers at 2000 is the whole inputs block, answered with zeros.
    const auto read =
        commission::eventOf(exchange(3, modbus::readRegistersPdu(2000, 24), inputs, t0));
    EXPECT_EQ(read.kind, HeardEvent::Kind::Exchange);
    EXPECT_EQ(read.unit, 3);
    EXPECT_EQ(read.function, 3);
    EXPECT_EQ(read.block, "inputs");
    EXPECT_EQ(read.firstRegister, 2000);
    EXPECT_EQ(read.registerCount, 24);
    EXPECT_FALSE(read.write);
    EXPECT_TRUE(read.answered);
    EXPECT_EQ(read.answerTime, 4ms);
    // The 24 registers make 12 values because each input spans two registers.
    EXPECT_EQ(namesOf(read.values).size(), 12u);
    EXPECT_EQ(read.values.front().name, "AD0");

    // Low byte first, these are the bytes FF 7F 00 00 FE 01, so DA0 = -1, DA1 = 127, DA2 = DA3 =
    // 0, DA4 = -2 and DA5 = 1.
    const std::uint16_t da[] = {0x7FFF, 0x0000, 0x01FE};
    const auto write =
        commission::eventOf(exchange(3, modbus::writeRegistersPdu(3024, da), {}, t0));
    EXPECT_TRUE(write.write);
    EXPECT_EQ(write.block, "outputs");
    // A write names its values from the request's own registers, since its answer carries none.
    EXPECT_EQ(named(write.values), (Values{{"DA0", "-1"},
                                           {"DA1", "127"},
                                           {"DA2", "0"},
                                           {"DA3", "0"},
                                           {"DA4", "-2"},
                                           {"DA5", "1"}}));

    const auto refused =
        commission::eventOf(exchange(7, modbus::readRegistersPdu(5000, 2), {}, t0, 2));
    EXPECT_TRUE(refused.answered);
    EXPECT_EQ(refused.exceptionCode, 2);
    EXPECT_EQ(refused.exceptionName, "illegal data address");
    EXPECT_TRUE(refused.values.empty());

    // 65 registers from 1000 is the whole configuration; the block is named from the request even
    // when no answer comes.
    auto unanswered = exchange(7, modbus::readRegistersPdu(1000, 65), {}, t0);
    unanswered.answer.reset();
    const auto silent = commission::eventOf(unanswered);
    EXPECT_FALSE(silent.answered);
    EXPECT_EQ(silent.block, "configuration");
    EXPECT_TRUE(silent.values.empty());
    // The request's bytes are carried into the event unchanged.
    EXPECT_EQ(silent.requestBytes, unanswered.request->bytes);
}

TEST(HeardEvents, AnAnswerWithoutItsRequestStandsAlone) {
    const std::vector<std::uint16_t> two{1, 2};
    auto lone = exchange(9, modbus::readRegistersPdu(2000, 2), two, HeardClock::time_point{});
    lone.request.reset();
    // With the request gone, unit and function come from the answer frame alone.
    const auto event = commission::eventOf(lone);
    EXPECT_EQ(event.unit, 9);
    EXPECT_EQ(event.function, 3);
    EXPECT_TRUE(event.answered);
    EXPECT_TRUE(event.requestBytes.empty());
    EXPECT_TRUE(event.values.empty()); // no register address to name them by
}

TEST(UnitTally, CountsTimesAndPollPeriodPerUnit) {
    const HeardClock::time_point t0{};
    commission::UnitTally tally;
    const std::vector<std::uint16_t> one{5};
    // Unit 3 polled every 100 ms, answering in 4, 9 and 30 ms, once not at all.
    const std::chrono::milliseconds unit3Answers[] = {4ms, 9ms, 30ms};
    // Unit 3's requests go out at 0, 100, 200 and 300 ms, so the poll period is 100 ms; the fourth
    // request loses its answer.
    for (int i = 0; i < 4; ++i) {
        auto e = exchange(3, modbus::readRegistersPdu(2000, 1), one, t0 + i * 100ms);
        if (i == 3)
            e.answer.reset();
        else
            e.answerTime = unit3Answers[i];
        // The median of 4, 9 and 30 ms is 9 ms, and the longest is 30 ms; the unanswered request
        // adds no time.
        tally.take(commission::eventOf(e));
    }
    // Unit 7: an exception, a lone answer, and its frame that lost its CRC.
    tally.take(commission::eventOf(exchange(7, modbus::readRegistersPdu(5000, 1), {}, t0, 2)));
    auto lone = exchange(7, modbus::readRegistersPdu(2000, 1), one, t0 + 50ms);
    lone.request.reset();
    tally.take(commission::eventOf(lone));
    auto garbled = rtu(7, modbus::readRegistersPdu(2000, 1));
    // Flipping one bit of the last CRC byte leaves the unit byte 7 readable, so the frame is
    // expected under unit 7's crcErrors rather than in undecoded.
    garbled.back() ^= 0x01;
    HeardFrame bad = frame(HeardFrame::Kind::Undecoded, garbled, t0);
    bad.why = "CRC does not fit";
    tally.take(commission::eventOf(bad));
    // Noise: no unit's frame, and bytes too short to be one.
    const std::vector<std::vector<std::uint8_t>> noise{{0xFF, 0x03, 0x00, 0x00, 0x11},
                                                       {0x05, 0x03}};
    // The 0xFF frame and the two-byte frame are expected to count only as undecoded and add no
    // unit to the report.
    for (const auto& bytes : noise)
        tally.take(commission::eventOf(frame(HeardFrame::Kind::Undecoded, bytes, t0)));

    const auto report = tally.report();
    EXPECT_EQ(report.undecoded, 2);
    // Units are expected in ascending order of their number, 3 before 7.
    ASSERT_EQ(report.units.size(), 2u);
    const auto& u3 = report.units[0];
    EXPECT_EQ(u3.unit, 3);
    EXPECT_EQ(u3.requests, 4);
    EXPECT_EQ(u3.answers, 3);
    EXPECT_EQ(u3.noAnswers, 1);
    EXPECT_EQ(u3.exceptions, 0);
    EXPECT_EQ(u3.crcErrors, 0);
    EXPECT_EQ(u3.medianAnswer, std::chrono::microseconds(9ms));
    EXPECT_EQ(u3.longestAnswer, std::chrono::microseconds(30ms));
    EXPECT_EQ(u3.pollPeriod, std::chrono::microseconds(100ms));
    const auto& u7 = report.units[1];
    EXPECT_EQ(u7.unit, 7);
    EXPECT_EQ(u7.requests, 1);
    EXPECT_EQ(u7.exceptions, 1);
    EXPECT_EQ(u7.answers, 1);
    EXPECT_EQ(u7.noAnswers, 0);
    EXPECT_EQ(u7.crcErrors, 1);
    EXPECT_FALSE(u7.pollPeriod); // one request has no period
}

TEST(UnitTally, MediansKeepToTheRecentTimes) {
    commission::UnitTally tally;
    const std::vector<std::uint16_t> one{5};
    // Slow answers first, then more than the kept number of quick ones.
    const std::size_t n = 3 * commission::UnitTally::kKeptTimes / 2;
    for (std::size_t i = 0; i < n; ++i) {
        auto e = exchange(1, modbus::readRegistersPdu(2000, 1), one,
                          HeardClock::time_point{} + i * 10ms);
        // The slow answers have left the kept times, so median and longest are both 2 ms, while
        // requests still counts all n.
        e.answerTime = i < commission::UnitTally::kKeptTimes / 2 ? 500ms : 2ms;
        tally.take(commission::eventOf(e));
    }
    const auto u = tally.report().units.at(0);
    EXPECT_EQ(u.requests, static_cast<long>(n));
    EXPECT_EQ(u.medianAnswer, std::chrono::microseconds(2ms));
    EXPECT_EQ(u.longestAnswer, std::chrono::microseconds(2ms));
    // Requests are 10 ms apart, giving the poll period.
    EXPECT_EQ(u.pollPeriod, std::chrono::microseconds(10ms));
}

commission::SettingHeard heardAt(const char* text, long good, long bad, std::size_t heard,
                                 std::size_t framed) {
    commission::SettingHeard h;
    int baud = 0, data = 0, stop = 0;
    char parity = 0;
    // The text must give all four parts as baud/data/stop/parity, such as "19200/8/2/E".
    EXPECT_EQ(std::sscanf(text, "%d/%d/%d/%c", &baud, &data, &stop, &parity), 4);
    h.setting = {baud, data, stop, parity};
    h.goodFrames = good;
    h.badFrames = bad;
    h.bytesHeard = heard;
    // bytesFramed is the share of bytesHeard that fell inside frames; the cases compare it with
    // bytesHeard and the frame counts.
    h.bytesFramed = framed;
    return h;
}

TEST(DetectChoice, TheFirstSettingThatFramesAndItsStopBits) {
    const std::vector<device::LineSetting> settings{
        {9600, 8, 1, 'N'}, {19200, 8, 2, 'E'}, {19200, 8, 1, 'E'}, {38400, 8, 2, 'N'}};
    const struct {
        const char* what;
        std::vector<commission::SettingHeard> tried;
        std::optional<device::LineSetting> found;
        const char* stopBits;
    } cases[] = {
        {"nothing heard", {heardAt("9600/8/1/N", 0, 0, 0, 0)}, std::nullopt, ""},
        {"noise with one lucky frame", {heardAt("9600/8/1/N", 1, 40, 300, 8)}, std::nullopt, ""},
        {"two frames lost in noise", {heardAt("9600/8/1/N", 2, 30, 200, 16)}, std::nullopt, ""},
        {"a twin not yet tried",
         {heardAt("9600/8/1/N", 0, 12, 90, 0), heardAt("19200/8/2/E", 6, 1, 120, 110)},
         device::LineSetting{19200, 8, 2, 'E'},
         "1 or 2"},
        {"a twin tried in a quiet moment",
         {heardAt("19200/8/1/E", 0, 0, 0, 0), heardAt("19200/8/2/E", 4, 0, 60, 60)},
         device::LineSetting{19200, 8, 2, 'E'},
         "1 or 2"},
        {"a twin heard to differ",
         {heardAt("19200/8/1/E", 0, 9, 70, 0), heardAt("19200/8/2/E", 4, 0, 60, 60)},
         device::LineSetting{19200, 8, 2, 'E'},
         "2"},
        {"no twin to try",
         {heardAt("38400/8/2/N", 3, 0, 40, 40)},
         device::LineSetting{38400, 8, 2, 'N'},
         "2"},
        {"one frame cut at the start",
         {heardAt("9600/8/1/N", 2, 1, 22, 16)},
         device::LineSetting{9600, 8, 1, 'N'},
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto tried = c.tried;
        // The units are put on the last setting tried; the report must carry them over only when a
        // setting is found.
        tried.back().units = {4, 9};
        const auto report = commission::detectReport(tried, settings);
        // Every setting tried is reported, whether or not one is chosen.
        EXPECT_EQ(report.tried.size(), c.tried.size());
        EXPECT_EQ(report.found, c.found);
        EXPECT_EQ(report.stopBits, c.stopBits);
        EXPECT_EQ(report.units, c.found ? (std::vector<int>{4, 9}) : (std::vector<int>{}));
    }
}

} // namespace
