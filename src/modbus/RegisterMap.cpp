/*
 * Moves bytes between block offsets and the registers covering them, one byte at a time through
 * byteInRegister and withByte.
 */
#include "modbus/RegisterMap.h"

namespace modbus {

std::vector<std::uint8_t> bytesFromRegisters(std::span<const std::uint16_t> covering, int offset,
                                             int length) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        const int at = offset + i;
        // covering[0] holds byte offset: with offset 3, byte 3 is the high half of covering[0] and
        // byte 4 the low half of covering[1].
        bytes[i] = byteInRegister(covering[at / 2 - offset / 2], at);
    }
    return bytes;
}

void bytesIntoRegisters(std::span<std::uint16_t> covering, int offset,
                        std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int at = offset + static_cast<int>(i);
        std::uint16_t& value = covering[at / 2 - offset / 2];
        value = withByte(value, at, bytes[i]);
    }
}

} // namespace modbus
