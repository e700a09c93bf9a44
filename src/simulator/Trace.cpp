/*
 * Frames and decodes Modbus traffic for the trace. Per-link header and checksum lengths locate the
 * unit id and the PDU inside a frame. answerFrame() wraps an answer PDU in the kind of frame its
 * request came in. describeRequest() and describeAnswer() turn a parsed Request into the words
 * that traceLine() appends after a clock stamp and the frame's hex bytes.
 */
#include "simulator/Trace.h"

#include "driver/RegisterMap.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace simulator {

// RTU frames start with the unit id alone; TCP frames start with the 7-byte MBAP header, which
// ends in it.
int headerLength(Link link) {
    return link == Link::Rtu ? 1 : 7;
}
int checksumLength(Link link) {
    return link == Link::Rtu ? 2 : 0;
}

// The unit is the header's last byte, at index 0 for RTU and 6 for TCP; it is -1 when the frame is
// too short to hold it.
int unitOf(Link link, std::span<const std::uint8_t> frame) {
    const auto at = static_cast<std::size_t>(headerLength(link) - 1);
    return frame.size() > at ? frame[at] : -1;
}

// The PDU lies between header and checksum: the RTU frame 01 03 00 00 followed by two CRC bytes
// gives 03 00 00. A frame no longer than header plus checksum has no PDU.
std::span<const std::uint8_t> pduOf(Link link, std::span<const std::uint8_t> frame) {
    const auto around = static_cast<std::size_t>(headerLength(link) + checksumLength(link));
    if (frame.size() <= around)
        return {};
    return frame.subspan(static_cast<std::size_t>(headerLength(link)), frame.size() - around);
}

std::uint16_t crc16Modbus(std::span<const std::uint8_t> bytes) {
    // Computed bit by bit: the CRC starts at all ones, shifts right, and folds in 0xA001 whenever
    // a one falls out.
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                          : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

std::vector<std::uint8_t> answerFrame(Link link, std::span<const std::uint8_t> requestFrame,
                                      std::span<const std::uint8_t> pdu) {
    const auto unit = static_cast<std::uint8_t>(unitOf(link, requestFrame));
    std::vector<std::uint8_t> frame;
    if (link == Link::Rtu) {
        frame.push_back(unit);
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        // The CRC covers the address and the PDU, and it is appended low byte first.
        const std::uint16_t crc = crc16Modbus(frame);
        frame.push_back(static_cast<std::uint8_t>(crc));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    } else {
        // The MBAP length counts the unit byte plus the PDU, so a 5-byte PDU gives 6. The
        // transaction id is echoed from the request, and the protocol id is zero.
        const std::size_t length = pdu.size() + 1;
        frame = {requestFrame.size() > 1 ? requestFrame[0] : std::uint8_t{0},
                 requestFrame.size() > 1 ? requestFrame[1] : std::uint8_t{0},
                 0,
                 0,
                 static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length),
                 unit};
        frame.insert(frame.end(), pdu.begin(), pdu.end());
    }
    return frame;
}

std::string describeRequest(const Request& request) {
    char text[160];
    const char* name = request.function == kReadHoldingRegisters     ? "read holding registers"
                       : request.function == kWriteSingleRegister    ? "write single register"
                       : request.function == kWriteMultipleRegisters ? "write multiple registers"
                                                                     : nullptr;
    if (!name) {
        std::snprintf(text, sizeof text, "%02X unserved function", request.function);
        return text;
    }
    if (request.malformed) {
        std::snprintf(text, sizeof text, "%02X %s, malformed", request.function, name);
        return text;
    }
    // Registers map to blocks of kRegistersPerBlock each, and the offset counts bytes. With 1000
    // per block, register 1003 is block 1, offset 6, and a count of 2 shows as length 4.
    const int block = request.first / driver::kRegistersPerBlock;
    const int offset = 2 * (request.first - driver::kRegistersPerBlock * block);
    bool inBlock = false;
    // A register is shown by block only when a listed module block has that number and reaches
    // past the offset; otherwise the raw register and count are shown.
    for (const auto& b : driver::kModuleBlocks)
        inBlock = inBlock || (b.block == block && offset < b.length);
    if (inBlock)
        std::snprintf(text, sizeof text, "%02X %s, block %d, offset %d, length %d",
                      request.function, name, block, offset, 2 * request.count);
    else
        std::snprintf(text, sizeof text, "%02X %s, register %d, count %d (no block)",
                      request.function, name, request.first, request.count);
    return text;
}

std::string describeAnswer(const Request& request, std::span<const std::uint8_t> pdu) {
    std::string text = describeRequest(request);
    // An exception answer sets the top bit of the function code and carries the exception code in
    // its second byte.
    if (pdu.size() >= 2 && (pdu[0] & 0x80)) {
        const auto exception = static_cast<Exception>(pdu[1]);
        text +=
            ", exception " + std::to_string(pdu[1]) + " " + std::string(exceptionName(exception));
    }
    return text;
}

std::string traceLine(std::string_view stamp, Link link, bool received,
                      std::span<const std::uint8_t> frame, std::string_view meaning) {
    std::string line(stamp);
    line += link == Link::Rtu ? " rtu " : " tcp ";
    line += received ? "rx" : "tx";
    char hex[4];
    for (const std::uint8_t byte : frame) {
        std::snprintf(hex, sizeof hex, " %02X", byte);
        line += hex;
    }
    line += " | unit " + std::to_string(unitOf(link, frame)) + ", ";
    line += meaning;
    return line;
}

std::string clockStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // These are the milliseconds within the current second, which go after the local seconds that
    // to_time_t keeps.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis.count()));
    return text;
}

} // namespace simulator
