#pragma once
// Numbers of the automation kinds as they lie in a block: little-endian.

#include "com/Automation.h"

#include <cstdint>
#include <span>

namespace driver {

// Bytes taken by a value of `kind` (VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_R4, VT_R8);
// 0 for any other kind.
int valueWidth(LONG kind);

// The value of `kind` in the first valueWidth(kind) bytes of `bytes`, which must hold them.
VARIANT decodeValue(std::span<const std::uint8_t> bytes, LONG kind);

} // namespace driver
