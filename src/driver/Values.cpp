/*
 * Gives the byte width of each supported automation kind and builds a VARIANT of that kind from
 * its little-endian bytes in a block.
 */
#include "driver/Values.h"

#include <bit>

namespace driver {

int valueWidth(LONG kind) {
    switch (kind) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
        return 4;
    case VT_R8:
        return 8;
    default:
        return 0;
    }
}

VARIANT decodeValue(std::span<const std::uint8_t> bytes, LONG kind) {
    std::uint64_t bits = 0;
    // Bytes go from the highest index down, so byte 0 ends lowest: VT_UI2 from {0x34, 0x12} gives
    // 0x1234. A width of 0 leaves bits 0 and reads nothing.
    for (int i = valueWidth(kind); i-- > 0;)
        bits = (bits << 8) | bytes[static_cast<std::size_t>(i)];
    VARIANT value;
    VariantInit(&value);
    value.vt = static_cast<VARTYPE>(kind);
    switch (kind) {
    case VT_I1:
        value.cVal = static_cast<CHAR>(bits);
        break;
    case VT_UI1:
        value.bVal = static_cast<BYTE>(bits);
        break;
    case VT_I2:
        value.iVal = static_cast<SHORT>(bits);
        break;
    case VT_UI2:
        value.uiVal = static_cast<USHORT>(bits);
        break;
    case VT_I4:
        value.lVal = static_cast<LONG>(bits);
        break;
    case VT_UI4:
        value.ulVal = static_cast<ULONG>(bits);
        break;
    case VT_R4:
        // bit_cast keeps the IEEE bit pattern rather than converting the number.
        value.fltVal = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        break;
    case VT_R8:
        value.dblVal = std::bit_cast<double>(bits);
        break;
    default:
        // An unsupported kind gives an empty VARIANT, not one of the asked kind.
        value.vt = VT_EMPTY;
        break;
    }
    return value;
}

} // namespace driver
