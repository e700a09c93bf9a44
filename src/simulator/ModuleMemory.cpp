/*
 * Keeps the module's blocks as byte vectors indexed by block number, checks each request against
 * the block map, and serves reads and writes from those bytes. Input-block reads are computed from
 * the outputs at call time, not stored. A write that leaves the flash-store signature in the
 * configuration block erases it and makes answer() return true, asking the caller to keep the
 * configuration.
 */
#include "simulator/ModuleMemory.h"

#include "device/Blocks.h"
#include "modbus/RegisterMap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

namespace simulator {

namespace {

// A block of L bytes holds (L + 1) / 2 registers from kRegistersPerBlock * block; with 1000 per
// block, block 2 of 7 bytes would hold 2000 to 2003. Gaps give nullptr.
const modbus::ModuleBlock* blockHolding(int address) {
    for (const auto& block : modbus::kModuleBlocks) {
        const int base = modbus::kRegistersPerBlock * block.block;
        if (address >= base && address < base + (block.length + 1) / 2)
            return &block;
    }
    return nullptr;
}

void putField(std::vector<std::uint8_t>& bytes, const device::ConfigurationField& field,
              std::uint32_t value) {
    // Little-endian: byte i of the field takes bits 8i to 8i+7 of value; bits beyond the field's
    // width are dropped.
    for (int i = 0; i < field.width; ++i)
        bytes[field.offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The factory settings of every field of a kind; ansdelay and lo stay 0 (0.0f is all zero bits).
struct FactoryValue {
    device::FieldKind kind;
    std::uint32_t value;
};
constexpr FactoryValue kFactoryValues[] = {
    {device::FieldKind::ComSpeed, 4},
    {device::FieldKind::ComTout, 1000},
    {device::FieldKind::Hi, std::bit_cast<std::uint32_t>(10.0f)},
    {device::FieldKind::Tflt, 10},
};

std::vector<std::uint8_t> factoryConfiguration() {
    // The read length must reach two bytes past the image for the kind bytes below; fields without
    // a factory value stay zero.
    std::vector<std::uint8_t> bytes(device::kConfigurationReadLength);
    for (const auto& field : device::configurationFields())
        for (const FactoryValue& factory : kFactoryValues)
            if (field.kind == factory.kind)
                putField(bytes, field, factory.value);
    // The module's own bytes follow the image.
    bytes[device::kConfigurationImageLength] = kModuleType;
    bytes[device::kConfigurationImageLength + 1] = kModuleRevision;
    return bytes;
}

int ansDelayOffset() {
    // Searched once on the first call; 0 if no field is AnsDelay.
    static const int offset = [] {
        for (const auto& field : device::configurationFields())
            if (field.kind == device::FieldKind::AnsDelay)
                return field.offset;
        return 0;
    }();
    return offset;
}

// The signature is a command, not data: it never stays in memory.
void clearSignature(std::vector<std::uint8_t>& configuration) {
    std::fill_n(configuration.begin() + device::kFlashStoreSignatureOffset,
                device::kFlashStoreSignature.size(), 0);
}

bool holdsSignature(const std::vector<std::uint8_t>& configuration) {
    return std::equal(device::kFlashStoreSignature.begin(), device::kFlashStoreSignature.end(),
                      configuration.begin() + device::kFlashStoreSignatureOffset,
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

} // namespace

ModuleMemory::ModuleMemory(bool live) : live_(live) {
    for (const auto& block : modbus::kModuleBlocks)
        blocks_[block.block].assign(static_cast<std::size_t>(block.length + 1) / 2 * 2, 0);
    const auto factory = factoryConfiguration();
    std::copy(factory.begin(), factory.end(), configurationBytes().begin());
}

std::optional<modbus::ModbusException> ModuleMemory::check(const modbus::Request& request) const {
    using modbus::ModbusException;
    if (!modbus::isServed(request.function))
        return ModbusException::IllegalFunction;
    if (request.malformed)
        return ModbusException::IllegalDataValue;
    // First and last register must lie in the same block, so a request spanning a gap or two
    // blocks is refused.
    const auto* block = blockHolding(request.first);
    const int last = request.first + request.count - 1;
    if (!block || blockHolding(last) != block)
        return ModbusException::IllegalDataAddress;
    if (modbus::isWrite(request)) {
        const int base = modbus::kRegistersPerBlock * block->block;
        // Writable bounds are byte offsets, end exclusive: registers 3 to 4 of a block give bytes
        // 6 to 10.
        const int from = 2 * (request.first - base);
        const int to = 2 * (last + 1 - base);
        if (from < block->writableFrom || to > block->writableTo)
            return ModbusException::IllegalDataAddress;
    }
    return std::nullopt;
}

void ModuleMemory::read(int first, std::span<std::uint16_t> into, double seconds) const {
    const int block = first / modbus::kRegistersPerBlock;
    std::span<const std::uint8_t> bytes = blocks_[static_cast<std::size_t>(block)];
    // A stack buffer, so serving an input read allocates nothing; filled only for the input block.
    std::array<std::uint8_t, device::kInputReadLength> inputs{};
    if (block == device::kInputBlock) {
        for (int k = 0; k < device::kInputCount; ++k) {
            const auto value = static_cast<std::uint32_t>(input(k, seconds));
            for (int i = 0; i < device::kInputWidth; ++i)
                inputs[static_cast<std::size_t>(device::kInputWidth * k + i)] =
                    static_cast<std::uint8_t>(value >> (8 * i));
        }
        bytes = inputs;
    }
    const auto offset = static_cast<std::size_t>(2 * (first - modbus::kRegistersPerBlock * block));
    modbus::bytesIntoRegisters(into, static_cast<int>(offset),
                               bytes.subspan(offset, 2 * into.size()));
}

std::vector<std::uint16_t> ModuleMemory::read(int first, int count, double seconds) const {
    std::vector<std::uint16_t> registers(static_cast<std::size_t>(count));
    read(first, registers, seconds);
    return registers;
}

bool ModuleMemory::write(int first, std::span<const std::uint16_t> values) {
    const int block = first / modbus::kRegistersPerBlock;
    const auto offset = static_cast<std::size_t>(2 * (first - modbus::kRegistersPerBlock * block));
    auto& bytes = blocks_[static_cast<std::size_t>(block)];
    // Each register gives two consecutive bytes; byteInRegister gets the byte's offset in the
    // block to pick which half lands there.
    for (std::size_t i = 0; i < 2 * values.size(); ++i)
        bytes[offset + i] = modbus::byteInRegister(values[i / 2], static_cast<int>(offset + i));
    // The signature is checked over the whole block after the write, so it may be assembled across
    // several writes.
    if (block != device::kConfigurationBlock || !holdsSignature(configurationBytes()))
        return false;
    clearSignature(configurationBytes());
    return true;
}

bool ModuleMemory::answer(const modbus::Request& request, double seconds,
                          std::vector<std::uint8_t>& pdu) {
    if (const auto exception = check(request)) {
        modbus::appendExceptionPdu(pdu, request.function, static_cast<int>(*exception));
        return false;
    }
    if (modbus::isWrite(request)) {
        const bool store = write(request.first, request.written());
        modbus::appendAnswerPdu(pdu, request, {});
        return store;
    }
    // The member buffer read_ holds the registers, so a read answer allocates nothing.
    const auto registers = std::span(read_).first(static_cast<std::size_t>(request.count));
    read(request.first, registers, seconds);
    modbus::appendAnswerPdu(pdu, request, registers);
    return false;
}

void ModuleMemory::setKind(std::uint8_t type, std::uint8_t revision) {
    configurationBytes()[device::kConfigurationImageLength] = type;
    configurationBytes()[device::kConfigurationImageLength + 1] = revision;
}

device::ConfigurationImage ModuleMemory::configuration() const {
    device::ConfigurationImage image{};
    // Only the image is copied; the two kind bytes after it are left out.
    std::copy_n(configurationBytes().begin(), image.size(), image.begin());
    return image;
}

void ModuleMemory::setConfiguration(const device::ConfigurationImage& image) {
    std::copy(image.begin(), image.end(), configurationBytes().begin());
    // Otherwise an image that carries the signature would make the next configuration write report
    // a store.
    clearSignature(configurationBytes());
}

int ModuleMemory::answerDelayMilliseconds() const {
    // Only the byte at the AnsDelay field's offset counts, giving 0 to 255 ms.
    return configurationBytes()[static_cast<std::size_t>(ansDelayOffset())];
}

std::int8_t ModuleMemory::output(int k) const {
    return static_cast<std::int8_t>(blocks_[device::kOutputBlock][device::kOutputOffset + k]);
}

std::int32_t ModuleMemory::input(int k, double seconds) const {
    // Loopback: input k follows output k mod kOutputCount, times 1000, plus k; output -3 gives
    // input 5 the value -2995.
    std::int32_t value = 1000 * output(k % device::kOutputCount) + k;
    // Adds a rounded wave of at most 100 each way, period 10 s, its phase spread evenly across the
    // inputs.
    if (live_)
        value += static_cast<std::int32_t>(
            std::lround(100 * std::sin(2 * std::numbers::pi *
                                       (seconds / 10 + k / double{device::kInputCount}))));
    return value;
}

} // namespace simulator
