#pragma once
// What an RS-485 line makes of answers it cannot carry cleanly: a module that reads a request at
// a setting not its own answers noise, and two modules at one address drive the line at once.
// Both keep their buffers, so that serving allocates nothing.

#include "modbus/Frame.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace simulator {

// Replaces `frame`, an RTU answer to `unit`, with noise as long as it: no unit id first (248 and
// up), then a function code of no known frame, and no byte that is `unit`, so that no frame an
// answer to `unit` could be starts anywhere in it; nor does any run of 4 bytes or more end in a
// CRC that fits the bytes before it.
class Noise {
public:
    void replace(std::vector<std::uint8_t>& frame, int unit);

private:
    std::array<std::uint16_t, modbus::kLongestRtuFrame> crcs_{};
};

// The first byte of noise, which no unit id is, and its second, a function code whose answer
// frame has no known length, so that a client cuts no frame from it (0x7E for unit 0x7F).
inline constexpr std::uint8_t kNoiseFirstByte = 0xF8;
inline constexpr std::uint8_t kNoiseFunction = 0x7F;
static_assert(kNoiseFirstByte > modbus::kHighestBusAddress);

// Two RTU answers on the line at once, as two drivers of an RS-485 bus leave them in `line`:
// where they differ, the dominant level (a bitwise AND); past the shorter, the longer's bytes.
// The two drivers' bit edges never coincide at the checksum, so the frame that a client cuts
// from the start ends in the inverse of its CRC: whatever the answers were, identical ones
// included, that frame keeps its shape and fails its checksum.
void overlapAnswers(std::vector<std::uint8_t>& line, std::span<const std::uint8_t> other);

} // namespace simulator
