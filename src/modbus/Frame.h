#pragma once
// Modbus frames as bytes on the wire, RTU and TCP: building them, telling where one ends, and
// checking an answer against its request. Pure functions of bytes, so that the driver and the
// module simulator frame alike and any byte sequence can be fed in.
//
//   RTU: unit, PDU, CRC-16 (low byte first)
//   TCP: transaction id, protocol id 0, length of what follows (unit and PDU), unit, PDU

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace modbus {

enum class Framing { Rtu, Tcp };
enum class Direction { Request, Answer };

inline constexpr std::size_t kMbapHeaderLength = 7;
inline constexpr std::size_t kLongestPdu = 253;
inline constexpr std::size_t kLongestRtuFrame = 1 + kLongestPdu + 2;
inline constexpr std::size_t kLongestTcpFrame = kMbapHeaderLength + kLongestPdu;
// A read answer is the function, a byte count and the registers; a write request is the
// function, start, quantity, a byte count and the registers.
inline constexpr int kMostRegistersRead = static_cast<int>(kLongestPdu - 2) / 2;    // 125
inline constexpr int kMostRegistersWritten = static_cast<int>(kLongestPdu - 6) / 2; // 123

// A module's bus address, its unit id on the wire: 0 is the broadcast, 248 to 255 are reserved.
inline constexpr int kLowestBusAddress = 1;
inline constexpr int kHighestBusAddress = 247;

// The public function codes. The module serves three of them; an RTU line must know the frame
// length of every one to cut frames that pass it, served or not.
inline constexpr std::uint8_t kReadCoils = 0x01;
inline constexpr std::uint8_t kReadDiscreteInputs = 0x02;
inline constexpr std::uint8_t kReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t kReadInputRegisters = 0x04;
inline constexpr std::uint8_t kWriteSingleCoil = 0x05;
inline constexpr std::uint8_t kWriteSingleRegister = 0x06;
inline constexpr std::uint8_t kReadExceptionStatus = 0x07;
inline constexpr std::uint8_t kDiagnostics = 0x08;
inline constexpr std::uint8_t kGetCommEventCounter = 0x0B;
inline constexpr std::uint8_t kGetCommEventLog = 0x0C;
inline constexpr std::uint8_t kWriteMultipleCoils = 0x0F;
inline constexpr std::uint8_t kWriteMultipleRegisters = 0x10;
inline constexpr std::uint8_t kReportServerId = 0x11;
inline constexpr std::uint8_t kMaskWriteRegister = 0x16;
inline constexpr std::uint8_t kReadWriteMultipleRegisters = 0x17;
inline constexpr std::uint8_t kExceptionBit = 0x80;

// A 16-bit field as Modbus sends it, high byte first.
constexpr std::uint16_t wordAt(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
inline void appendWord(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Why bytes are not the frame they should be; each worded by describeFrameFault.
enum class FrameFault {
    BadChecksum,      // RTU: the CRC does not match the bytes
    UnknownFunction,  // a function code whose frame length is not known
    BadProtocol,      // TCP: a protocol id other than 0
    BadLength,        // a length field outside what any frame has
    Incomplete,       // fewer bytes than the frame announces
    TrailingBytes,    // more bytes than the frame holds: a doubled answer, an extra byte
    OtherTransaction, // TCP: the answer to another request
    OtherUnit,        // another unit id than the request's
    OtherFunction,    // another function code, nor its exception form
    BadByteCount,     // a read answer whose byte count does not fit the quantity asked for
    OtherAddress,     // a write answer that echoes another start address
    OtherQuantity,    // a write answer that echoes another quantity or value
    BadRequest,       // the request itself is not one that can be answered
};

std::string describeFrameFault(FrameFault fault);

// Where the parts of a frame lie: the header before the PDU (RTU the unit, TCP the MBAP header
// ending in the unit) and the checksum after it (RTU only).
std::size_t headerLength(Framing framing);
std::size_t checksumLength(Framing framing);
// The unit id, or -1 when the frame is too short to hold one.
int unitOf(Framing framing, std::span<const std::uint8_t> frame);
// Empty when the frame holds nothing between header and checksum.
std::span<const std::uint8_t> pduOf(Framing framing, std::span<const std::uint8_t> frame);

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF); sent low byte first.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);
// An RTU frame ends in the CRC of the bytes before it; never one too short for a unit, a
// function code and the CRC.
bool checksumFits(std::span<const std::uint8_t> frame);

// The frame that carries `pdu` (function code first) to or from `unit`; `transaction` is used
// on TCP only.
std::vector<std::uint8_t> frameAdu(Framing framing, int unit, std::span<const std::uint8_t> pdu,
                                   std::uint16_t transaction = 0);
// The same frame appended to `out`, for a caller that keeps its buffer.
void appendAdu(std::vector<std::uint8_t>& out, Framing framing, int unit,
               std::span<const std::uint8_t> pdu, std::uint16_t transaction = 0);

// Function 03 for `count` registers from `first`.
std::vector<std::uint8_t> readRegistersPdu(int first, int count);
// Function 16 writing `values` from `first`.
std::vector<std::uint8_t> writeRegistersPdu(int first, std::span<const std::uint16_t> values);

// How long the frame that starts with `start` is. NeedMore until its first bytes tell, with
// `bytes` the least total worth waiting for; Known with the whole frame's length; Invalid with
// the fault when no frame can start so.
struct FrameLength {
    enum class State { NeedMore, Known, Invalid };
    State state;
    std::size_t bytes = 0;
    FrameFault fault = FrameFault::BadLength;
};
FrameLength frameLength(Framing framing, Direction direction, std::span<const std::uint8_t> start);

// What `answer` says to `request` (a frame built by frameAdu): the registers of a read (none for
// a write), the code of a Modbus exception, or the fault that makes it no answer to it. Header
// mismatches are told before a bad checksum only when the bytes are not a whole frame.
struct AnswerCheck {
    enum class Outcome { Registers, Exception, Fault };
    Outcome outcome;
    std::vector<std::uint16_t> registers;
    int exceptionCode = 0;
    FrameFault fault = FrameFault::BadRequest;
};
AnswerCheck checkAnswer(Framing framing, std::span<const std::uint8_t> request,
                        std::span<const std::uint8_t> answer);

} // namespace modbus
