#pragma once
// How the module's byte blocks lie in Modbus holding registers; the driver and the module
// simulator both speak this map.
//
//   block b starts at holding register 1000 b;
//   byte o of block b lies in register 1000 b + o div 2: even bytes in bits 0-7, odd in 8-15.
//
// So a 16-bit field at an even offset reads as a plain register, and a real as two registers,
// low word first.

#include "device/Blocks.h"

#include <cstdint>
#include <span>
#include <vector>

namespace modbus {

inline constexpr int kRegistersPerBlock = 1000;
inline constexpr int kHighestRegister = 0xFFFF;

struct RegisterSpan {
    int first; // register address
    int count;
};

constexpr int registerOfByte(int block, int offset) {
    return kRegistersPerBlock * block + offset / 2;
}

// The registers that hold bytes [offset, offset + length) of `block`; length >= 1.
constexpr RegisterSpan registersCovering(int block, int offset, int length) {
    const int first = registerOfByte(block, offset);
    return {first, registerOfByte(block, offset + length - 1) - first + 1};
}

constexpr std::uint8_t byteInRegister(std::uint16_t value, int offset) {
    return static_cast<std::uint8_t>(offset % 2 == 0 ? value & 0xFF : value >> 8);
}

constexpr std::uint16_t withByte(std::uint16_t value, int offset, std::uint8_t byte) {
    return offset % 2 == 0 ? static_cast<std::uint16_t>((value & 0xFF00) | byte)
                           : static_cast<std::uint16_t>((value & 0x00FF) | (byte << 8));
}

// Bytes [offset, offset + length) from the registers that cover them (registersCovering).
std::vector<std::uint8_t> bytesFromRegisters(std::span<const std::uint16_t> covering, int offset,
                                             int length);

// Puts bytes at `offset` into the registers that cover them, keeping the other byte of a
// register that they fill only half.
void bytesIntoRegisters(std::span<std::uint16_t> covering, int offset,
                        std::span<const std::uint8_t> bytes);

// The module's blocks: their length in bytes and the part of it a write may change.
struct ModuleBlock {
    int block;
    int length;
    int writableFrom; // bytes [writableFrom, writableTo) may be written
    int writableTo;
};

inline constexpr ModuleBlock kModuleBlocks[] = {
    // configuration; the bytes after the image are the module's own
    {device::kConfigurationBlock, device::kConfigurationReadLength, 0,
     device::kConfigurationImageLength},
    // inputs, read only
    {device::kInputBlock, device::kInputReadLength, 0, 0},
    // outputs at its end
    {device::kOutputBlock, device::kOutputBlockLength, 0, device::kOutputBlockLength},
};

} // namespace modbus
