/*
 * Checks the simulator's tracing helpers against fixed frames: the CRC, taking the PDU out of an
 * RTU or TCP frame, parsing a request, the text of one trace line, and the answer frames built
 * from a request and an answer PDU. The expected texts also fix how a register address is named:
 * as a block, an offset and a length in bytes.
 */
#include "simulator/Trace.h"

#include <gtest/gtest.h>
#include <string_view>
#include <vector>

using simulator::Link;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Parses `pdu` as a bare request, with no framing around it, and gives the text a trace line shows
// for that request.
std::string describe(const Bytes& pdu) {
    return simulator::describeRequest(simulator::parseRequest(pdu));
}

} // namespace

TEST(Trace, Crc16IsTheModbusOne) {
    // This is the usual check input, and the test expects its CRC-16/MODBUS to be 0x4B37.
    const std::string_view check = "123456789";
    EXPECT_EQ(
        simulator::crc16Modbus({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
        0x4B37);
}

TEST(Trace, DecodesAReceivedRtuFrame) {
    // As a third-party master sent it, CRC included.
    const Bytes frame{0x01, 0x03, 0x0B, 0xD0, 0x00, 0x03, 0x06, 0x16};
    const auto request = simulator::parseRequest(simulator::pduOf(Link::Rtu, frame));
    EXPECT_EQ(simulator::traceLine("12:00:00.000", Link::Rtu, true, frame,
                                   simulator::describeRequest(request)),
              "12:00:00.000 rtu rx 01 03 0B D0 00 03 06 16 | unit 1, 03 read holding registers, "
              "block 3, offset 48, length 6");
}

TEST(Trace, BuildsTheAnswerFramesAsTheyTravel) {
    const Bytes rtuRequest{0x01, 0x03, 0x04, 0x24, 0x00, 0x0A, 0x00, 0x00};
    const auto exception = simulator::exceptionPdu(0x03, simulator::Exception::IllegalDataAddress);
    EXPECT_EQ(simulator::answerFrame(Link::Rtu, rtuRequest, exception),
              (Bytes{0x01, 0x83, 0x02, 0xC0, 0xF1}));
    const auto request = simulator::parseRequest(simulator::pduOf(Link::Rtu, rtuRequest));
    EXPECT_EQ(simulator::describeAnswer(request, exception),
              "03 read holding registers, block 1, offset 120, length 20, exception 2 illegal data "
              "address");

    // The expected TCP answer keeps the request's transaction id and sets the length field to 6:
    // the unit byte plus the five bytes of the write answer.
    const Bytes tcpRequest{0x12, 0x34, 0x00, 0x00, 0x00, 0x0D, 0x01, 0x10, 0x0B, 0xD0,
                           0x00, 0x03, 0x06, 0x02, 0xFE, 0x7F, 0x80, 0x01, 0x00};
    const auto write = simulator::parseRequest(simulator::pduOf(Link::Tcp, tcpRequest));
    EXPECT_EQ(simulator::answerFrame(Link::Tcp, tcpRequest, simulator::answerPdu(write, {})),
              (Bytes{0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x01, 0x10, 0x0B, 0xD0, 0x00, 0x03}));

    // Two registers read give a byte count of 4, with each register sent high byte first.
    const std::vector<std::uint16_t> read{0x0400, 0x03E8};
    EXPECT_EQ(
        simulator::answerPdu(simulator::parseRequest(Bytes{0x03, 0x03, 0xE8, 0x00, 0x02}), read),
        (Bytes{0x03, 0x04, 0x04, 0x00, 0x03, 0xE8}));
}

TEST(Trace, NamesWhereARequestFalls) {
    EXPECT_EQ(describe({0x06, 0x04, 0x28, 0x00, 0x01}),
              "06 write single register, block 1, offset 128, length 2");
    // Register 999 falls in no block, so the text names the register and the count instead.
    EXPECT_EQ(describe({0x03, 0x03, 0xE7, 0x00, 0x02}),
              "03 read holding registers, register 999, count 2 (no block)");
    // A count of zero is expected to make the request malformed.
    EXPECT_EQ(describe({0x03, 0x07, 0xD0, 0x00, 0x00}), "03 read holding registers, malformed");
    EXPECT_EQ(describe({0x2B, 0x0E, 0x01, 0x00}), "2B unserved function");
}
