/*
 * Turns frames into trace text: one line per frame with a time stamp, the framing, the direction,
 * every byte in hex and a decoded meaning, plus the meaning words alone for requests and exception
 * answers. A request is placed in a module block when its first register falls inside one listed
 * in kModuleBlocks; otherwise it is shown by register and count. TraceClock supplies the stamp and
 * redoes the local-time conversion only when the second changes.
 */
#include "modbus/Trace.h"

#include "modbus/RegisterMap.h"

#include <charconv>
#include <ctime>

namespace modbus {

namespace {

void appendNumber(std::string& out, int value) {
    // Twelve chars hold any 32-bit int, since the longest, -2147483648, takes eleven, so to_chars
    // cannot run out of room here.
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Only the low eight bits are shown, always as two uppercase digits: 3 gives "03" and 0x1AB gives
// "AB".
void appendHexByte(std::string& out, unsigned value) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    out += kDigits[(value >> 4) & 0xF];
    out += kDigits[value & 0xF];
}

// Any other function gives nullptr, which appendRequestMeaning words as an unserved function.
const char* functionName(int function) {
    switch (function) {
    case kReadHoldingRegisters:
        return "read holding registers";
    case kWriteSingleRegister:
        return "write single register";
    case kWriteMultipleRegisters:
        return "write multiple registers";
    }
    return nullptr;
}

} // namespace

void appendRequestMeaning(std::string& out, const Request& request) {
    // The function code is written first in every case, so even an unserved or malformed request
    // shows it.
    appendHexByte(out, static_cast<unsigned>(request.function));
    const char* name = functionName(request.function);
    if (!name) {
        out += " unserved function";
        return;
    }
    out += ' ';
    out += name;
    if (request.malformed) {
        out += ", malformed";
        return;
    }
    const int block = request.first / kRegistersPerBlock;
    // Offsets are in bytes, two per register: the third register of a block lies two registers
    // past the block's start and so gets offset 4.
    const int offset = 2 * (request.first - kRegistersPerBlock * block);
    bool inBlock = false;
    // The request counts as in a block when some listed block has this number and the byte offset
    // of its first register lies below that block's length.
    for (const auto& b : kModuleBlocks)
        inBlock = inBlock || (b.block == block && offset < b.length);
    if (inBlock) {
        out += ", block ";
        appendNumber(out, block);
        out += ", offset ";
        appendNumber(out, offset);
        out += ", length ";
        // The length is in bytes as well, so a count of 2 registers is shown as 4.
        appendNumber(out, 2 * request.count);
    } else {
        out += ", register ";
        appendNumber(out, request.first);
        out += ", count ";
        appendNumber(out, request.count);
        out += " (no block)";
    }
}

std::string describeRequest(const Request& request) {
    std::string text;
    appendRequestMeaning(text, request);
    return text;
}

void appendAnswerMeaning(std::string& out, std::span<const std::uint8_t> pdu) {
    // An answer too short to hold a function and a code, or whose function lacks the exception
    // bit, adds nothing.
    if (pdu.size() < 2 || !(pdu[0] & kExceptionBit))
        return;
    out += ", exception ";
    appendNumber(out, pdu[1]);
    out += ' ';
    appendExceptionName(out, pdu[1]);
}

std::string describeAnswer(const Request& request, std::span<const std::uint8_t> pdu) {
    std::string text = describeRequest(request);
    appendAnswerMeaning(text, pdu);
    return text;
}

void appendTraceLine(std::string& out, std::string_view stamp, Framing framing, bool received,
                     std::span<const std::uint8_t> frame, int unit, std::string_view meaning) {
    out += stamp;
    out += framing == Framing::Rtu ? " rtu " : " tcp ";
    out += received ? "rx" : "tx";
    constexpr char kDigits[] = "0123456789ABCDEF";
    const std::size_t at = out.size();
    // The hex part is sized once and filled in place, three chars per byte (a space, then two
    // digits), so "rx" runs straight into " 01 03".
    out.resize(at + 3 * frame.size());
    char* hex = out.data() + at;
    for (const std::uint8_t byte : frame) {
        hex[0] = ' ';
        hex[1] = kDigits[byte >> 4];
        hex[2] = kDigits[byte & 0xF];
        hex += 3;
    }
    out += " | unit ";
    appendNumber(out, unit);
    out += ", ";
    out += meaning;
}

std::string traceLine(std::string_view stamp, Framing framing, bool received,
                      std::span<const std::uint8_t> frame, int unit, std::string_view meaning) {
    std::string line;
    appendTraceLine(line, stamp, framing, received, frame, unit, meaning);
    return line;
}

std::string_view TraceClock::stamp(std::chrono::system_clock::time_point now) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::int64_t second = millis / 1000;
    // second_ starts at -1, so the first call always fills the "hh:mm:ss." part; later calls redo
    // it only when the second changes, while the milliseconds are rewritten on every call.
    if (second != second_) {
        const auto seconds = static_cast<std::time_t>(second);
        std::tm local{};
        ::localtime_r(&seconds, &local);
        const int fields[3] = {local.tm_hour, local.tm_min, local.tm_sec};
        for (int i = 0; i < 3; ++i) {
            text_[3 * i] = static_cast<char>('0' + fields[i] / 10);
            text_[3 * i + 1] = static_cast<char>('0' + fields[i] % 10);
            text_[3 * i + 2] = i < 2 ? ':' : '.';
        }
        second_ = second;
    }
    const auto fraction = static_cast<int>(millis % 1000);
    text_[9] = static_cast<char>('0' + fraction / 100);
    text_[10] = static_cast<char>('0' + fraction / 10 % 10);
    text_[11] = static_cast<char>('0' + fraction % 10);
    // The view points into text_ and is overwritten by the next stamp call on the same clock.
    return {text_, 12};
}

} // namespace modbus
