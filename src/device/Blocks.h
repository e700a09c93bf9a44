#pragma once
// The module's three blocks as the program uses them: byte offsets and lengths.

#include "com/Types.h"

#include <cstdint>
#include <limits>

namespace device {

// Block 1, the configuration: read as 130 bytes, written as the 128-byte image.
inline constexpr LONG kConfigurationBlock = 1;
inline constexpr LONG kConfigurationReadLength = 130; // bytes 128 and 129 are read, never written
inline constexpr LONG kConfigurationImageLength = 128;

// Block 2, the inputs: twelve signed 32-bit values at 4k.
inline constexpr LONG kInputBlock = 2;
inline constexpr LONG kInputCount = 12;
inline constexpr LONG kInputWidth = 4;
inline constexpr LONG kInputReadLength = kInputCount * kInputWidth;

// Block 3, the outputs: six signed bytes at 48 + k, which end the block.
inline constexpr LONG kOutputBlock = 3;
inline constexpr LONG kOutputOffset = 48;
inline constexpr LONG kOutputCount = 6;
inline constexpr LONG kOutputBlockLength = kOutputOffset + kOutputCount;
// What one output byte holds; the window keeps the low 8 bits of any other integer.
inline constexpr std::int32_t kLeastOutput = std::numeric_limits<std::int8_t>::min();
inline constexpr std::int32_t kMostOutput = std::numeric_limits<std::int8_t>::max();

} // namespace device
