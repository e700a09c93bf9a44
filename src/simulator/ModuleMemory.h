#pragma once
// The emulated module's memory: its three blocks, which requests they accept, the inputs that
// follow the outputs through a fixed loopback wiring, and the flash store command.

#include "device/Blocks.h"
#include "device/ConfigurationImage.h"
#include "modbus/RegisterMap.h"
#include "modbus/Request.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace simulator {

// Bytes 128 and 129 of block 1, as register 1064 reads them: 0x0112.
inline constexpr std::uint8_t kModuleType = 0x12;
inline constexpr std::uint8_t kModuleRevision = 0x01;

// The registers that the blocks span, gaps between them included.
inline constexpr int kFirstRegister = modbus::registerOfByte(device::kConfigurationBlock, 0);
inline constexpr int kLastRegister =
    modbus::registerOfByte(device::kOutputBlock, device::kOutputBlockLength - 1);

class ModuleMemory {
public:
    // `live` adds a slow wave to every input, so that they look measured.
    explicit ModuleMemory(bool live = false);

    std::optional<modbus::ModbusException> check(const modbus::Request& request) const;

    // Registers [first, first + into.size()) of one block into `into`; the inputs as at
    // `seconds` after start.
    void read(int first, std::span<std::uint16_t> into, double seconds = 0) const;
    std::vector<std::uint16_t> read(int first, int count, double seconds = 0) const;

    // Takes a write that check() accepted; true when it asked to keep the configuration.
    bool write(int first, std::span<const std::uint16_t> values);

    // Carries out a request to this module and appends its answer PDU to `pdu`: the exception
    // that check() names, or what its function answers. True when it asked to keep the
    // configuration. Allocates nothing once `pdu` has room for the longest PDU.
    bool answer(const modbus::Request& request, double seconds, std::vector<std::uint8_t>& pdu);

    // Bytes 128 and 129, which no request writes.
    void setKind(std::uint8_t type, std::uint8_t revision);

    device::ConfigurationImage configuration() const;
    void setConfiguration(const device::ConfigurationImage& image);

    int answerDelayMilliseconds() const;
    std::int8_t output(int k) const;
    std::int32_t input(int k, double seconds = 0) const;

private:
    std::vector<std::uint8_t>& configurationBytes() { return blocks_[device::kConfigurationBlock]; }
    const std::vector<std::uint8_t>& configurationBytes() const {
        return blocks_[device::kConfigurationBlock];
    }

    // By block number; the inputs' is computed whenever it is read.
    std::array<std::vector<std::uint8_t>, device::kOutputBlock + 1> blocks_;
    std::array<std::uint16_t, modbus::kMostRegistersRead> read_{};
    bool live_;
};

} // namespace simulator
