#pragma once
// The trace line format: each frame as it crosses the link, in hex and decoded, one line each:
//
//   12:34:56.789 tcp rx 00 01 00 00 00 06 01 03 03 E8 00 02 | unit 1, 03 read holding
//   registers, block 1, offset 0, length 4
//
// `rx` is a frame received by whoever traces, `tx` one it sent. The module simulator prints
// these lines with --trace; so does any client that traces its own link.

#include "modbus/Request.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace modbus {

// What a request asks: function, then block, byte offset and byte length (or the register and
// count when it lies in no block).
void appendRequestMeaning(std::string& out, const Request& request);
std::string describeRequest(const Request& request);
// For an exception answer `pdu`, its code and name: ", exception 2 illegal data address";
// nothing for any other answer.
void appendAnswerMeaning(std::string& out, std::span<const std::uint8_t> pdu);
// The request's meaning, and for an exception answer its code and name.
std::string describeAnswer(const Request& request, std::span<const std::uint8_t> pdu);

// Appends one line, without its newline; `unit` is the frame's unit id.
void appendTraceLine(std::string& out, std::string_view stamp, Framing framing, bool received,
                     std::span<const std::uint8_t> frame, int unit, std::string_view meaning);
std::string traceLine(std::string_view stamp, Framing framing, bool received,
                      std::span<const std::uint8_t> frame, int unit, std::string_view meaning);

// The local time of day to the millisecond, "12:34:56.789". The conversion to local time is
// done once a second, so that a busy trace pays for it rarely.
class TraceClock {
public:
    std::string_view stamp(std::chrono::system_clock::time_point now);
    std::string_view stamp() { return stamp(std::chrono::system_clock::now()); }

private:
    std::int64_t second_ = -1;
    char text_[16] = {};
};

} // namespace modbus
