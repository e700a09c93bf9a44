#pragma once
// What --trace prints: each frame as it crosses the link, in hex and decoded, one line each:
//
//   12:34:56.789 tcp rx 00 01 00 00 00 06 01 03 03 E8 00 02 | unit 1, 03 read holding
//   registers, block 1, offset 0, length 4
//
// The module's answers are shown in the frame that carries them: RTU adds the address and
// CRC-16/Modbus, TCP the request's MBAP header with the answer's length.

#include "simulator/Request.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simulator {

enum class Link { Rtu, Tcp };

int headerLength(Link link);
int checksumLength(Link link);
int unitOf(Link link, std::span<const std::uint8_t> frame);
std::span<const std::uint8_t> pduOf(Link link, std::span<const std::uint8_t> frame);

std::uint16_t crc16Modbus(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> answerFrame(Link link, std::span<const std::uint8_t> requestFrame,
                                      std::span<const std::uint8_t> pdu);

std::string describeRequest(const Request& request);
std::string describeAnswer(const Request& request, std::span<const std::uint8_t> pdu);

// `received` tells a request from an answer; `meaning` is a describe... text.
std::string traceLine(std::string_view stamp, Link link, bool received,
                      std::span<const std::uint8_t> frame, std::string_view meaning);

// The local time of day, to the millisecond.
std::string clockStamp();

} // namespace simulator
