/*
 * Tests how a Modbus trace reads: traceLine joins a time stamp, the framing, the direction, the
 * frame in hex and a description, and describeRequest and describeAnswer name a parsed request's
 * function and where it falls. TraceClock stamps a time point as local HH:MM:SS.mmm. The describe
 * helper runs a PDU through parseRequest, then describeRequest.
 */
#include "modbus/Trace.h"

#include <cctype>
#include <gtest/gtest.h>
#include <vector>

using modbus::Framing;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string describe(const Bytes& pdu) {
    return modbus::describeRequest(modbus::parseRequest(pdu));
}

} // namespace

TEST(Trace, PrintsAFrameInHexWithItsMeaning) {
    // As a third-party master sent it, CRC included.
    const Bytes frame{0x01, 0x03, 0x0B, 0xD0, 0x00, 0x03, 0x06, 0x16};
    // Byte 0 is the unit and the last two bytes are the CRC, so the five bytes from index 1 are
    // the PDU: function 03, register 0x0BD0 (3024), count 3.
    const auto request = modbus::parseRequest(std::span(frame).subspan(1, 5));
    EXPECT_EQ(modbus::traceLine("12:00:00.000", Framing::Rtu, true, frame, 1,
                                modbus::describeRequest(request)),
              "12:00:00.000 rtu rx 01 03 0B D0 00 03 06 16 | unit 1, 03 read holding registers, "
              "block 3, offset 48, length 6");
    EXPECT_EQ(modbus::traceLine("23:59:59.999", Framing::Tcp, false, {}, 3, "no answer"),
              "23:59:59.999 tcp tx | unit 3, no answer");
}

TEST(Trace, NamesWhereARequestFallsAndWhatAnExceptionMeans) {
    // The expectations read a register as block register / 1000 and offset (register % 1000) * 2,
    // two bytes per register: 0x0428 is 1064, so block 1, offset 128, length 2.
    EXPECT_EQ(describe({0x06, 0x04, 0x28, 0x00, 0x01}),
              "06 write single register, block 1, offset 128, length 2");
    EXPECT_EQ(describe({0x03, 0x03, 0xE7, 0x00, 0x02}),
              "03 read holding registers, register 999, count 2 (no block)");
    EXPECT_EQ(describe({0x03, 0x07, 0xD0, 0x00, 0x00}), "03 read holding registers, malformed");
    EXPECT_EQ(describe({0x2B, 0x0E, 0x01, 0x00}), "2B unserved function");
    const auto request = modbus::parseRequest(Bytes{0x03, 0x04, 0x24, 0x00, 0x0A});
    EXPECT_EQ(modbus::describeAnswer(request, Bytes{0x83, 0x02}),
              "03 read holding registers, block 1, offset 120, length 20, exception 2 illegal data "
              "address");
}

TEST(Trace, StampsTheLocalTimeToTheMillisecond) {
    modbus::TraceClock clock;
    const auto now = std::chrono::system_clock::now();
    const std::string first(clock.stamp(now));
    // HH:MM:SS.mmm, a leap second's 60 included.
    const auto clockShaped = [](const std::string& text) {
        const std::string shape = "00:00:00.000";
        if (text.size() != shape.size())
            return false;
        for (std::size_t i = 0; i < shape.size(); ++i)
            if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                                : text[i] != shape[i])
                return false;
        // Only the leading digit of each field is bounded: hours up to 2, minutes up to 5, seconds
        // up to 6, so 60 passes.
        return text[0] <= '2' && text[3] <= '5' && text[6] <= '6';
    };
    EXPECT_TRUE(clockShaped(first)) << first;
    // Within the same second only the milliseconds move.
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    // Both instants fall in one second, so the first nine characters, HH:MM:SS and the dot, must
    // match.
    EXPECT_EQ(std::string(clock.stamp(second + std::chrono::milliseconds(7))).substr(0, 9),
              std::string(clock.stamp(second + std::chrono::milliseconds(993))).substr(0, 9));
    // Milliseconds are padded to three digits: 7 prints as 007.
    EXPECT_EQ(std::string(clock.stamp(second + std::chrono::milliseconds(7))).substr(9), "007");
    EXPECT_EQ(std::string(clock.stamp(second + std::chrono::milliseconds(993))).substr(9), "993");
}
