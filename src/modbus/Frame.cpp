/*
 * Frames Modbus PDUs for RTU (unit, PDU, CRC low byte first) or TCP (MBAP header of transaction,
 * protocol 0 and length, then unit and PDU), and tells from a frame's first bytes how long the
 * whole frame is, so a reader knows how many bytes to wait for. checkAnswer joins these: it
 * decodes the request with the module's own parser, then checks an answer's fields in wire order
 * before yielding its registers or exception code.
 */
#include "modbus/Frame.h"

#include "modbus/Request.h"

#include <array>

namespace modbus {

namespace {

// `bytes` is the total count needed before the length can be decided, not the number still
// missing.
FrameLength needMore(std::size_t bytes) {
    return {FrameLength::State::NeedMore, bytes};
}

// A length above `longest` is BadLength, so a corrupt count never makes a reader wait beyond the
// largest frame.
FrameLength known(std::size_t bytes, std::size_t longest) {
    if (bytes > longest)
        return {FrameLength::State::Invalid, 0, FrameFault::BadLength};
    return {FrameLength::State::Known, bytes};
}

FrameLength invalid(FrameFault fault) {
    return {FrameLength::State::Invalid, 0, fault};
}

// A frame whose length follows from its byte count at `at`: `fixed` bytes besides the counted.
FrameLength counted(std::span<const std::uint8_t> start, std::size_t at, std::size_t fixed) {
    // The count byte at index `at` must have arrived. Write Multiple Registers has it at 6, after
    // unit, function, address and quantity, giving 9 + count bytes: 7 before the data plus the
    // 2-byte CRC.
    if (start.size() <= at)
        return needMore(at + 1);
    return known(fixed + start[at], kLongestRtuFrame);
}

// Reached only with at least two bytes, so start[1] is the function. Address and quantity or value
// make 8 bytes with unit and CRC; requests with no data are 4: unit, function, CRC.
FrameLength rtuRequestLength(std::span<const std::uint8_t> start) {
    switch (start[1]) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kDiagnostics:
        return known(8, kLongestRtuFrame);
    case kReadExceptionStatus:
    case kGetCommEventCounter:
    case kGetCommEventLog:
    case kReportServerId:
        return known(4, kLongestRtuFrame);
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
        return counted(start, 6, 9);
    case kMaskWriteRegister:
        return known(10, kLongestRtuFrame);
    case kReadWriteMultipleRegisters:
        // Unit, function, read address and quantity, write address and quantity put the count at
        // index 10; with it and the CRC, 13 fixed bytes.
        return counted(start, 10, 13);
    default:
        return invalid(FrameFault::UnknownFunction);
    }
}

FrameLength rtuAnswerLength(std::span<const std::uint8_t> start) {
    // Every exception answer is unit, function with the high bit, exception code and CRC: 5 bytes.
    if (start[1] & kExceptionBit)
        return known(5, kLongestRtuFrame);
    switch (start[1]) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kGetCommEventLog:
    case kReportServerId:
    case kReadWriteMultipleRegisters:
        // These answers carry a byte count right after the function: unit, function, count and CRC
        // make 5 fixed bytes.
        return counted(start, 2, 5);
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kDiagnostics:
    case kGetCommEventCounter:
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
        return known(8, kLongestRtuFrame);
    case kReadExceptionStatus:
        return known(5, kLongestRtuFrame);
    case kMaskWriteRegister:
        return known(10, kLongestRtuFrame);
    default:
        return invalid(FrameFault::UnknownFunction);
    }
}

AnswerCheck fault(FrameFault why) {
    return {AnswerCheck::Outcome::Fault, {}, 0, why};
}

} // namespace

std::string describeFrameFault(FrameFault fault) {
    switch (fault) {
    case FrameFault::BadChecksum:
        return "checksum error";
    case FrameFault::UnknownFunction:
        return "a function code of no known frame";
    case FrameFault::BadProtocol:
        return "a protocol id other than 0";
    case FrameFault::BadLength:
        return "a length no frame has";
    case FrameFault::Incomplete:
        return "fewer bytes than the frame announces";
    case FrameFault::TrailingBytes:
        return "more bytes than its frame holds";
    case FrameFault::OtherTransaction:
        return "the answer to another request";
    case FrameFault::OtherUnit:
        return "another unit id";
    case FrameFault::OtherFunction:
        return "another function code";
    case FrameFault::BadByteCount:
        return "a byte count that does not fit the registers asked for";
    case FrameFault::OtherAddress:
        return "another start address echoed";
    case FrameFault::OtherQuantity:
        return "another quantity echoed";
    case FrameFault::BadRequest:
        return "a request that cannot be answered";
    }
    return "an unknown frame fault";
}

// The bytes before the PDU, the unit being their last: the unit alone for RTU, the whole MBAP
// header for TCP.
std::size_t headerLength(Framing framing) {
    return framing == Framing::Rtu ? 1 : kMbapHeaderLength;
}

std::size_t checksumLength(Framing framing) {
    return framing == Framing::Rtu ? 2 : 0;
}

int unitOf(Framing framing, std::span<const std::uint8_t> frame) {
    const std::size_t at = headerLength(framing) - 1;
    return frame.size() > at ? frame[at] : -1;
}

// Empty when nothing lies between header and checksum, so a bare header never yields a PDU.
std::span<const std::uint8_t> pduOf(Framing framing, std::span<const std::uint8_t> frame) {
    const std::size_t around = headerLength(framing) + checksumLength(framing);
    if (frame.size() <= around)
        return {};
    return frame.subspan(headerLength(framing), frame.size() - around);
}

namespace {

// The CRC of every byte value, so that a frame costs one lookup a byte rather than eight shifts:
// a whole block's answer is checked several times on its way in.
constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (std::size_t value = 0; value < table.size(); ++value) {
        auto crc = static_cast<std::uint16_t>(value);
        // Each entry is its byte shifted through eight steps of the reflected polynomial 0xA001
        // that Modbus RTU uses.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
        table[value] = crc;
    }
    return table;
}();

} // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFF]);
    return crc;
}

bool checksumFits(std::span<const std::uint8_t> frame) {
    const std::size_t size = frame.size();
    // The CRC travels low byte first, so the last two bytes are read little-endian; under four
    // bytes (unit, function, CRC) is no frame.
    return size >= 4 && crc16(frame.first(size - 2)) == (frame[size - 2] | frame[size - 1] << 8);
}

std::vector<std::uint8_t> frameAdu(Framing framing, int unit, std::span<const std::uint8_t> pdu,
                                   std::uint16_t transaction) {
    std::vector<std::uint8_t> frame;
    appendAdu(frame, framing, unit, pdu, transaction);
    return frame;
}

void appendAdu(std::vector<std::uint8_t>& out, Framing framing, int unit,
               std::span<const std::uint8_t> pdu, std::uint16_t transaction) {
    // The CRC covers only this frame, from `start`, when `out` already holds earlier bytes.
    const std::size_t start = out.size();
    if (framing == Framing::Tcp) {
        appendWord(out, transaction);
        appendWord(out, 0);
        // The MBAP length counts the unit byte and the PDU.
        appendWord(out, static_cast<unsigned>(pdu.size() + 1));
    }
    out.push_back(static_cast<std::uint8_t>(unit));
    out.insert(out.end(), pdu.begin(), pdu.end());
    if (framing == Framing::Rtu) {
        const std::uint16_t crc = crc16(std::span(out).subspan(start));
        out.push_back(static_cast<std::uint8_t>(crc));
        out.push_back(static_cast<std::uint8_t>(crc >> 8));
    }
}

std::vector<std::uint8_t> readRegistersPdu(int first, int count) {
    std::vector<std::uint8_t> pdu{kReadHoldingRegisters};
    appendWord(pdu, static_cast<unsigned>(first));
    appendWord(pdu, static_cast<unsigned>(count));
    return pdu;
}

std::vector<std::uint8_t> writeRegistersPdu(int first, std::span<const std::uint16_t> values) {
    std::vector<std::uint8_t> pdu{kWriteMultipleRegisters};
    appendWord(pdu, static_cast<unsigned>(first));
    appendWord(pdu, static_cast<unsigned>(values.size()));
    // Two bytes a register: 3 registers give a count of 6.
    pdu.push_back(static_cast<std::uint8_t>(values.size() * 2));
    for (const std::uint16_t value : values)
        appendWord(pdu, value);
    return pdu;
}

FrameLength frameLength(Framing framing, Direction direction, std::span<const std::uint8_t> start) {
    if (framing == Framing::Tcp) {
        // The protocol word (bytes 2-3) is checked before the length word (bytes 4-5) is trusted;
        // a read request's length of 6 (unit plus a 5-byte PDU) gives 12 bytes.
        if (start.size() < 4)
            return needMore(4);
        if (wordAt(start, 2) != 0)
            return invalid(FrameFault::BadProtocol);
        if (start.size() < 6)
            return needMore(6);
        const std::size_t length = wordAt(start, 4);
        // Unit and function code at least; unit and the longest PDU at most.
        if (length < 2 || length > kLongestPdu + 1)
            return invalid(FrameFault::BadLength);
        return known(6 + length, kLongestTcpFrame);
    }
    if (start.size() < 2)
        return needMore(2);
    return direction == Direction::Request ? rtuRequestLength(start) : rtuAnswerLength(start);
}

AnswerCheck checkAnswer(Framing framing, std::span<const std::uint8_t> request,
                        std::span<const std::uint8_t> answer) {
    // The request as the module reads it: one decoder for both ends of the link.
    const int unit = unitOf(framing, request);
    const Request asked = parseRequest(pduOf(framing, request));
    // A malformed request, or one whose function isServed rejects, makes any answer a BadRequest
    // fault.
    if (unit < 0 || asked.malformed || !isServed(asked.function))
        return fault(FrameFault::BadRequest);

    const FrameLength length = frameLength(framing, Direction::Answer, answer);
    // The field checks below also run on a partial answer, so the earliest wrong field is the
    // fault reported.
    const bool whole = length.state == FrameLength::State::Known && length.bytes == answer.size();
    const std::size_t header = framing == Framing::Tcp ? kMbapHeaderLength : 1;
    // For TCP, transaction and protocol are compared as soon as their bytes are present; an RTU
    // checksum can only be checked on a whole frame.
    if (framing == Framing::Tcp) {
        if (answer.size() >= 2 && wordAt(answer, 0) != wordAt(request, 0))
            return fault(FrameFault::OtherTransaction);
        if (answer.size() >= 4 && wordAt(answer, 2) != 0)
            return fault(FrameFault::BadProtocol);
    } else if (whole && !checksumFits(answer)) {
        return fault(FrameFault::BadChecksum);
    }
    // header - 1 is the unit's index: 0 for RTU, the MBAP header's last byte for TCP.
    if (answer.size() > header - 1 && answer[header - 1] != unit)
        return fault(FrameFault::OtherUnit);
    // The function asked for and its exception form are both accepted here; the PDU decides which
    // below.
    if (answer.size() > header && answer[header] != asked.function &&
        answer[header] != (asked.function | kExceptionBit))
        return fault(FrameFault::OtherFunction);
    // For a frame that is not whole: an impossible length first, then bytes beyond a known frame,
    // else it is short.
    if (!whole) {
        if (length.state == FrameLength::State::Invalid)
            return fault(length.fault);
        if (length.state == FrameLength::State::Known && answer.size() > length.bytes)
            return fault(FrameFault::TrailingBytes);
        return fault(FrameFault::Incomplete);
    }

    const auto pdu = answer.subspan(header, answer.size() - header - (header == 1 ? 2 : 0));
    if (pdu[0] & kExceptionBit) {
        if (pdu.size() != 2)
            return fault(FrameFault::BadLength);
        return {AnswerCheck::Outcome::Exception, {}, pdu[1], {}};
    }
    if (!isWrite(asked)) {
        // Function, byte count, then two bytes a register: for 3 registers the count must be 6 and
        // the PDU 8 bytes.
        if (pdu.size() < 2 || pdu[1] != 2 * asked.count || pdu.size() != 2u + pdu[1])
            return fault(FrameFault::BadByteCount);
        AnswerCheck registers{AnswerCheck::Outcome::Registers, {}, 0, {}};
        registers.registers.reserve(asked.count);
        for (std::size_t at = 2; at < pdu.size(); at += 2)
            registers.registers.push_back(wordAt(pdu, at));
        return registers;
    }
    // A write's echo is function, address and one more word: 5 bytes.
    if (pdu.size() != 5)
        return fault(FrameFault::BadLength);
    if (wordAt(pdu, 1) != asked.first)
        return fault(FrameFault::OtherAddress);
    // A single register's echo is its value, a block's the quantity.
    const int echoed = asked.function == kWriteSingleRegister ? asked.values[0] : asked.count;
    if (wordAt(pdu, 3) != echoed)
        return fault(FrameFault::OtherQuantity);
    // A correct write answer yields Registers with an empty list.
    return {AnswerCheck::Outcome::Registers, {}, 0, {}};
}

} // namespace modbus
