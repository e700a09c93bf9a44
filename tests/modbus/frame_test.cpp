// Modbus frames as bytes: CRC, building, where a frame ends, and an answer held against its
// request.

#include "modbus/Frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace modbus;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Upper-case pairs of digits separated by spaces; {0x01, 0xAB} gives "01 AB" and an empty input
// gives "".
std::string hex(const Bytes& bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) {
        static const char digits[] = "0123456789ABCDEF";
        out += out.empty() ? "" : " ";
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The same frame again with its CRC made good, for RTU answers altered in a test.
Bytes withCrc(Bytes frame) {
    // Needs at least two bytes: it drops the last two and appends the CRC of the rest, low byte
    // first.
    frame.resize(frame.size() - 2);
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

} // namespace

TEST(Frame, ChecksumsAndFramesMatchKnownWireBytes) {
    const std::string check = "123456789";
    EXPECT_EQ(crc16(Bytes(check.begin(), check.end())), 0x4B37); // the CRC's catalogue value
    // RTU adds only the unit ahead and the CRC, low byte first, behind: C5 CD.
    EXPECT_EQ(hex(frameAdu(Framing::Rtu, 1, readRegistersPdu(0, 10))), "01 03 00 00 00 0A C5 CD");
    // An answer that libmodbus itself framed.
    EXPECT_EQ(hex(frameAdu(Framing::Rtu, 1, Bytes{0x06, 0x0B, 0xD0, 0x02, 0xFE})),
              "01 06 0B D0 02 FE 0A F7");
    // TCP puts transaction 0xBEEF, protocol 0 and length 6 (the unit plus the 5-byte PDU) ahead of
    // the unit, and adds no CRC; 1000 is 03 E8.
    EXPECT_EQ(hex(frameAdu(Framing::Tcp, 1, readRegistersPdu(1000, 4), 0xBEEF)),
              "BE EF 00 00 00 06 01 03 03 E8 00 04");
    const std::uint16_t values[] = {0x0102, 0xFFFE};
    // Length 0x0B = 11: unit, function, two-byte address 3024 (0B D0), quantity, byte count and
    // four value bytes.
    EXPECT_EQ(hex(frameAdu(Framing::Tcp, 7, writeRegistersPdu(3024, values), 2)),
              "00 02 00 00 00 0B 07 10 0B D0 00 02 04 01 02 FF FE");
}

// Feeds every prefix of each frame, from empty to whole. NeedMore must promise more than it has
// and no more than the frame's true size. Once the length is Known it must stay Known at the full
// size, and `told` records the first prefix that knew it.
TEST(Frame, EveryPrefixOfAFrameWaitsForMoreUntilItsLengthIsKnown) {
    // 125 zero registers, of which the write cases use 123.
    const std::uint16_t values[125] = {};
    struct Case {
        Framing framing;
        Direction direction;
        Bytes pdu;
    };
    const Case cases[] = {
        {Framing::Rtu, Direction::Request, readRegistersPdu(1000, 65)},
        {Framing::Rtu, Direction::Request, writeRegistersPdu(1000, std::span(values, 123))},
        {Framing::Rtu, Direction::Request, {0x06, 0x0B, 0xD0, 0x02, 0xFE}},
        {Framing::Rtu, Direction::Answer, {0x03, 250, 0}}, // 125 registers: the longest frame
        {Framing::Rtu, Direction::Answer, {0x10, 0x03, 0xE8, 0x00, 0x40}},
        {Framing::Rtu, Direction::Answer, {0x83, 0x02}},
        {Framing::Tcp, Direction::Request, writeRegistersPdu(1000, std::span(values, 123))},
        {Framing::Tcp, Direction::Answer, {0x90, 0x04}},
    };
    for (const Case& c : cases) {
        Bytes pdu = c.pdu;
        // Grows a read answer to 2 + byte count bytes, so that {0x03, 250, 0} becomes a 252-byte
        // PDU and a 1 + 252 + 2 = 255-byte RTU frame.
        if (pdu[0] == 0x03 && c.direction == Direction::Answer)
            pdu.resize(2u + pdu[1]);
        const Bytes frame = frameAdu(c.framing, 1, pdu, 9);
        SCOPED_TRACE(
            hex(Bytes(frame.begin(), frame.begin() + std::min<std::size_t>(8, frame.size()))));
        std::size_t told = 0;
        for (std::size_t n = 0; n <= frame.size(); ++n) {
            const FrameLength length =
                frameLength(c.framing, c.direction, std::span(frame).first(n));
            // No prefix of a valid frame may be refused.
            ASSERT_NE(length.state, FrameLength::State::Invalid) << n;
            if (length.state == FrameLength::State::NeedMore) {
                // A nonzero `told` means the length was Known at an earlier prefix, so NeedMore
                // now would mean it was forgotten.
                ASSERT_EQ(told, 0u) << "it knew at " << told << " and forgot at " << n;
                EXPECT_GT(length.bytes, n);
                EXPECT_LE(length.bytes, frame.size());
            } else {
                EXPECT_EQ(length.bytes, frame.size()) << n;
                if (!told)
                    told = n;
            }
        }
        // At least the whole frame must be Known.
        EXPECT_GT(told, 0u);
    }
}

TEST(Frame, BytesThatNoFrameStartsWithAreRefusedAtOnce) {
    struct Case {
        Framing framing;
        Direction direction;
        Bytes start;
        FrameFault fault;
    };
    // Each start must be Invalid at once, with its fault and without more bytes: byte count 255
    // would make 1 + 2 + 255 + 2 = 260 bytes; TCP protocol id 1; an MBAP length of 1 leaves no
    // room for a function; a request length of 255; an answer length of 0x0100 = 256.
    const Case cases[] = {
        {Framing::Rtu, Direction::Request, {1, 0x2B}, FrameFault::UnknownFunction},
        {Framing::Rtu, Direction::Answer, {1, 0x00}, FrameFault::UnknownFunction},
        {Framing::Rtu, Direction::Answer, {1, 0x03, 255}, FrameFault::BadLength}, // 260 bytes
        {Framing::Tcp, Direction::Answer, {0, 1, 0, 1}, FrameFault::BadProtocol},
        {Framing::Tcp, Direction::Answer, {0, 1, 0, 0, 0, 1}, FrameFault::BadLength},
        {Framing::Tcp, Direction::Request, {0, 1, 0, 0, 0, 255}, FrameFault::BadLength},
        {Framing::Tcp, Direction::Answer, {0, 1, 0, 0, 1, 0}, FrameFault::BadLength},
    };
    // After the loop, MBAP length 254 is shown still to fit: 6 header bytes + 254 = 260.
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.start));
        const FrameLength length = frameLength(c.framing, c.direction, c.start);
        EXPECT_EQ(length.state, FrameLength::State::Invalid);
        EXPECT_EQ(length.fault, c.fault) << describeFrameFault(length.fault);
    }
    // The longest PDU still fits.
    EXPECT_EQ(frameLength(Framing::Tcp, Direction::Answer, Bytes{0, 1, 0, 0, 0, 254}).bytes, 260u);
}

// Each case gives an outcome; the fault is compared only for Fault, while registers and exception
// code are always compared, so a case that leaves them out expects an empty list and 0.
TEST(Frame, AnAnswerIsHeldAgainstItsRequest) {
    const Bytes readRtu = frameAdu(Framing::Rtu, 5, readRegistersPdu(2000, 2));
    const Bytes readTcp = frameAdu(Framing::Tcp, 5, readRegistersPdu(2000, 2), 0x0102);
    const std::uint16_t values[] = {0x1111, 0x2222, 0x3333};
    const Bytes writeRtu = frameAdu(Framing::Rtu, 5, writeRegistersPdu(3024, values));
    const Bytes writeTcp = frameAdu(Framing::Tcp, 5, writeRegistersPdu(3024, values), 0x0304);
    // Byte count 4 with registers 0xABCD and 0x0007, the values the read cases expect back.
    const Bytes readAnswer{0x03, 4, 0xAB, 0xCD, 0x00, 0x07};
    const Bytes writeAnswer{0x10, 0x0B, 0xD0, 0x00, 0x03};
    auto rtu = [](const Bytes& pdu, int unit = 5) { return frameAdu(Framing::Rtu, unit, pdu); };
    auto tcp = [](const Bytes& pdu, std::uint16_t transaction, int unit = 5) {
        return frameAdu(Framing::Tcp, unit, pdu, transaction);
    };
    auto changed = [](Bytes frame, std::size_t at, std::uint8_t value) {
        frame[at] = value;
        return frame;
    };
    using Outcome = AnswerCheck::Outcome;
    struct Case {
        std::string name;
        Framing framing;
        Bytes request;
        Bytes answer;
        Outcome outcome;
        // The default fault is compared only for cases whose outcome is Fault.
        FrameFault fault = FrameFault::BadRequest;
        std::vector<std::uint16_t> registers = {};
        int exception = 0;
    };
    auto doubled = [](Bytes frame) {
        const Bytes copy = frame;
        frame.insert(frame.end(), copy.begin(), copy.end());
        return frame;
    };
    // The same read answer framed for RTU and for TCP, with the TCP transaction 0x0102 matching
    // readTcp; several cases alter these.
    const Bytes rtuRead = rtu(readAnswer);
    const Bytes tcpRead = tcp(readAnswer, 0x0102);
    // A changed unit or data byte with the old CRC gives BadChecksum, not OtherUnit, so the CRC is
    // judged first; withCrc makes the CRC good so that the changed function shows. The two-byte
    // {6, 0x03} fails as OtherUnit rather than Incomplete, and 0x43 as OtherFunction. MBAP length
    // 6 instead of 7 leaves a trailing byte, and byte count 6 with four data bytes is
    // BadByteCount.
    const Case cases[] = {
        {"RTU read", Framing::Rtu, readRtu, rtuRead, Outcome::Registers, {}, {0xABCD, 0x0007}},
        {"TCP read", Framing::Tcp, readTcp, tcpRead, Outcome::Registers, {}, {0xABCD, 0x0007}},
        {"RTU write", Framing::Rtu, writeRtu, rtu(writeAnswer), Outcome::Registers},
        {"TCP write", Framing::Tcp, writeTcp, tcp(writeAnswer, 0x0304), Outcome::Registers},
        {"RTU exception", Framing::Rtu, writeRtu, rtu({0x90, 0x02}), Outcome::Exception, {}, {}, 2},
        {"TCP exception",
         Framing::Tcp,
         readTcp,
         tcp({0x83, 0x04}, 0x0102),
         Outcome::Exception,
         {},
         {},
         4},
        {"a flipped data byte", Framing::Rtu, readRtu, changed(rtuRead, 4, 0x32), Outcome::Fault,
         FrameFault::BadChecksum},
        {"a flipped unit id", Framing::Rtu, readRtu, changed(rtuRead, 0, 4), Outcome::Fault,
         FrameFault::BadChecksum},
        {"RTU another unit", Framing::Rtu, readRtu, rtu(readAnswer, 6), Outcome::Fault,
         FrameFault::OtherUnit},
        {"TCP another unit", Framing::Tcp, readTcp, tcp(readAnswer, 0x0102, 4), Outcome::Fault,
         FrameFault::OtherUnit},
        {"RTU another function", Framing::Rtu, readRtu, withCrc(changed(rtuRead, 1, 0x04)),
         Outcome::Fault, FrameFault::OtherFunction},
        {"TCP another function", Framing::Tcp, writeTcp,
         tcp({0x06, 0x0B, 0xD0, 0x00, 0x03}, 0x0304), Outcome::Fault, FrameFault::OtherFunction},
        {"another function's exception", Framing::Rtu, readRtu, rtu({0x84, 0x02}), Outcome::Fault,
         FrameFault::OtherFunction},
        {"too few registers", Framing::Rtu, readRtu, rtu({0x03, 2, 0xAB, 0xCD}), Outcome::Fault,
         FrameFault::BadByteCount},
        {"TCP byte count beyond the frame", Framing::Tcp, readTcp,
         tcp({0x03, 6, 0xAB, 0xCD, 0x00, 0x07}, 0x0102), Outcome::Fault, FrameFault::BadByteCount},
        {"another start address", Framing::Tcp, writeTcp,
         tcp({0x10, 0x0B, 0xD1, 0x00, 0x03}, 0x0304), Outcome::Fault, FrameFault::OtherAddress},
        {"another quantity", Framing::Rtu, writeRtu, rtu({0x10, 0x0B, 0xD0, 0x00, 0x02}),
         Outcome::Fault, FrameFault::OtherQuantity},
        {"another transaction", Framing::Tcp, readTcp, tcp(readAnswer, 0x0101), Outcome::Fault,
         FrameFault::OtherTransaction},
        {"protocol id 1", Framing::Tcp, readTcp, changed(tcpRead, 3, 1), Outcome::Fault,
         FrameFault::BadProtocol},
        {"MBAP length short of the PDU", Framing::Tcp, readTcp, changed(tcpRead, 5, 6),
         Outcome::Fault, FrameFault::TrailingBytes},
        {"a doubled answer", Framing::Rtu, readRtu, doubled(rtuRead), Outcome::Fault,
         FrameFault::TrailingBytes},
        {"RTU truncated", Framing::Rtu, readRtu, Bytes(rtuRead.begin(), rtuRead.end() - 1),
         Outcome::Fault, FrameFault::Incomplete},
        {"TCP truncated", Framing::Tcp, readTcp, Bytes(tcpRead.begin(), tcpRead.begin() + 9),
         Outcome::Fault, FrameFault::Incomplete},
        {"a header that fails before the rest arrived",
         Framing::Rtu,
         readRtu,
         {6, 0x03},
         Outcome::Fault,
         FrameFault::OtherUnit},
        {"an unknown function code",
         Framing::Rtu,
         readRtu,
         {5, 0x03 | 0x40, 0, 0, 0},
         Outcome::Fault,
         FrameFault::OtherFunction},
        {"nothing at all", Framing::Tcp, readTcp, {}, Outcome::Fault, FrameFault::Incomplete},
        {"a request that is no request",
         Framing::Rtu,
         {5, 3},
         rtuRead,
         Outcome::Fault,
         FrameFault::BadRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + hex(c.answer));
        // The request is checked too: {5, 3} is no whole request and gives BadRequest whatever the
        // answer.
        const AnswerCheck check = checkAnswer(c.framing, c.request, c.answer);
        EXPECT_EQ(check.outcome, c.outcome);
        if (c.outcome == Outcome::Fault) {
            EXPECT_EQ(check.fault, c.fault) << describeFrameFault(check.fault);
        }
        EXPECT_EQ(check.registers, c.registers);
        EXPECT_EQ(check.exceptionCode, c.exception);
    }
}
