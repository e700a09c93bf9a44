#pragma once
// What a simulated module holds, read by the test kit's outside client over Modbus TCP.

#include "ModbusClient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace testing_support {

// Block 1's 130 bytes, as the module at `unit` of the simulator serving TCP on `port` holds them.
inline std::vector<std::uint8_t> moduleBytes(int port, int unit) {
    constexpr int kConfigurationRegister = 1000;
    const auto client = connectTcp(port, unit);
    EXPECT_TRUE(client);
    std::uint16_t registers[65] = {};
    EXPECT_EQ(modbus_read_registers(client.get(), kConfigurationRegister, 65, registers), 65);
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t r : registers) {
        bytes.push_back(static_cast<std::uint8_t>(r & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(r >> 8));
    }
    return bytes;
}

} // namespace testing_support
