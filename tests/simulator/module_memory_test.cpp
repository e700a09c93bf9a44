/*
 * Tests a simulated module's register memory. `check` judges a request against the block layout
 * and writable ranges; `write` and `read` move words, with outputs feeding inputs through fixed
 * wiring. A "FLSH" signature written into the configuration block stores it and clears itself.
 * `answer` turns a parsed request into a reply PDU.
 */
#include "device/ConfigurationImage.h"
#include "simulator/ModuleMemory.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

using Exception = modbus::ModbusException;
using modbus::Request;
using simulator::ModuleMemory;

namespace {

// Fills only function, first and count, which is all the address checks use; the written data
// stays default.
Request request(int function, int first, int count) {
    Request r;
    r.function = function;
    r.first = first;
    r.count = count;
    return r;
}

// Input k spans registers 2k and 2k+1, low word first. For example, -127998 is 0xFFFE0C02, which
// shows as register 0x0C02 followed by 0xFFFE.
std::int32_t inputFromRegisters(const std::vector<std::uint16_t>& registers, int k) {
    // Low word first, as the register map lays out little-endian bytes.
    return static_cast<std::int32_t>(registers[2 * k] | std::uint32_t{registers[2 * k + 1]} << 16);
}

// Casting through uint8_t keeps a negative char such as -2 as 0xFE. Without it, sign extension
// would spill into the high byte.
std::uint16_t bytePair(char low, char high) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(low) |
                                      static_cast<std::uint8_t>(high) << 8);
}

} // namespace

// The table probes each block edge. The configuration block is 1000–1064, writable only up to
// 1063. The inputs at 2000–2023 are read-only. The outputs at 3000–3026 are all writable. Other
// functions are refused outright.
TEST(ModuleMemory, AcceptsOnlyRequestsWithinOneBlockAndItsWritableBytes) {
    constexpr int kRead = modbus::kReadHoldingRegisters;
    constexpr int kSingle = modbus::kWriteSingleRegister;
    constexpr int kMultiple = modbus::kWriteMultipleRegisters;
    const struct {
        int function, first, count;
        std::optional<Exception> expected;
    } cases[] = {
        {kRead, 1000, 65, std::nullopt}, // all of block 1, read-only bytes included
        {kRead, 1064, 1, std::nullopt},
        {kRead, 1000, 66, Exception::IllegalDataAddress}, // one past block 1
        {kRead, 1060, 10, Exception::IllegalDataAddress},
        {kRead, 999, 2, Exception::IllegalDataAddress},
        {kRead, 1065, 1, Exception::IllegalDataAddress},
        {kRead, 2000, 24, std::nullopt},
        {kRead, 2023, 2, Exception::IllegalDataAddress},
        {kRead, 3026, 1, std::nullopt},
        {kRead, 3027, 1, Exception::IllegalDataAddress},
        {kMultiple, 1000, 64, std::nullopt},
        {kMultiple, 1000, 65, Exception::IllegalDataAddress}, // reaches 1064
        {kSingle, 1063, 1, std::nullopt},
        {kSingle, 1064, 1, Exception::IllegalDataAddress},
        {kSingle, 2000, 1, Exception::IllegalDataAddress},
        {kMultiple, 2010, 2, Exception::IllegalDataAddress},
        {kMultiple, 3000, 27, std::nullopt},
        {kMultiple, 3024, 4, Exception::IllegalDataAddress},
        {kSingle, 3026, 1, std::nullopt},
        {0x04, 1000, 1, Exception::IllegalFunction}, // input registers: not this module's
        {0x17, 3024, 1, Exception::IllegalFunction},
    };
    const ModuleMemory memory;
    for (const auto& c : cases)
        EXPECT_EQ(memory.check(request(c.function, c.first, c.count)), c.expected)
            << "function " << c.function << " at " << c.first << " count " << c.count;
}

TEST(ModuleMemory, QuantitiesOutsideTheProtocolAreIllegalValues) {
    // Each PDU parses as malformed, and the quantity verdict wins over the address one. For
    // example, reading 126 registers from 2000 would also overrun the block, yet it still gets
    // IllegalDataValue.
    const std::vector<std::vector<std::uint8_t>> pdus = {
        {0x03, 0x03, 0xE8, 0x00, 0x00},                   // read nothing
        {0x03, 0x07, 0xD0, 0x00, 0x7E},                   // read 126
        {0x10, 0x0B, 0xD0, 0x00, 0x02, 0x02, 0x00, 0x01}, // byte count says one register
        {0x10, 0x0B, 0xD0, 0x00, 0x00, 0x00},             // write nothing
    };
    const ModuleMemory memory;
    for (const auto& pdu : pdus) {
        const Request parsed = modbus::parseRequest(pdu);
        EXPECT_TRUE(parsed.malformed) << testing::PrintToString(pdu);
        EXPECT_EQ(memory.check(parsed), Exception::IllegalDataValue);
    }
    // 0x0BD0 is 3024, and the byte count 4 matches two registers. The data comes back as
    // big-endian words.
    const Request good = modbus::parseRequest(
        std::vector<std::uint8_t>{0x10, 0x0B, 0xD0, 0x00, 0x02, 0x04, 0x12, 0x34, 0xAB, 0xCD});
    EXPECT_FALSE(good.malformed);
    EXPECT_EQ(good.first, 3024);
    const auto written = good.written();
    EXPECT_EQ(std::vector<std::uint16_t>(written.begin(), written.end()),
              (std::vector<std::uint16_t>{0x1234, 0xABCD}));
}

TEST(ModuleMemory, InputsFollowTheSignedOutputsThroughTheWiring) {
    ModuleMemory memory;
    const std::int8_t outputs[6] = {-2, 2, -128, 127, 0, 1};
    // Six signed outputs pack two per register, low byte first, into 3024–3026.
    std::vector<std::uint16_t> registers;
    for (int k = 0; k < 6; k += 2)
        registers.push_back(
            bytePair(static_cast<char>(outputs[k]), static_cast<char>(outputs[k + 1])));
    ASSERT_FALSE(memory.check(request(modbus::kWriteMultipleRegisters, 3024, 3)));
    EXPECT_FALSE(memory.write(3024, registers));

    const auto inputs = memory.read(2000, 24);
    // Each input is 1000 times its wired output plus its own index, and inputs 6–11 reuse outputs
    // 0–5. For example, input 2 = 1000 × -128 + 2 = -127998.
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(inputFromRegisters(inputs, k), 1000 * outputs[k % 6] + k) << "input " << k;
    EXPECT_EQ(inputFromRegisters(inputs, 2), -127998);
    // A read that starts inside an input sees the same bytes.
    EXPECT_EQ(memory.read(2005, 1), std::vector<std::uint16_t>{inputs[5]});
    EXPECT_EQ(memory.read(3025, 2), (std::vector<std::uint16_t>{registers[1], registers[2]}));
}

TEST(ModuleMemory, TheFlashSignatureAsksToStoreAndNeverStays) {
    ModuleMemory memory;
    std::vector<std::uint16_t> image(64, 0);
    // Byte 0 (7) becomes the answer delay, and register 1001 lands in stored bytes 2–3. Only the
    // signature decides storage: "ABCD" is kept as written, and nothing is stored.
    image[0] = 0x0407; // ansdelay 7, comspeed 4
    image[1] = 500;
    image[2] = bytePair('A', 'B');
    image[3] = bytePair('C', 'D');
    EXPECT_FALSE(memory.write(1000, image));
    EXPECT_EQ(memory.read(1002, 2), (std::vector<std::uint16_t>{image[2], image[3]}));

    image[2] = bytePair('F', 'L');
    image[3] = bytePair('S', 'H');
    // With "FLSH" in bytes 4–7, the write reports a store. The stored copy holds zeros there
    // instead of the signature.
    EXPECT_TRUE(memory.write(1000, image));
    const auto stored = memory.configuration();
    EXPECT_EQ(stored[0], 7);
    EXPECT_EQ(stored[2] | stored[3] << 8, 500);
    for (int i = 4; i < 8; ++i)
        EXPECT_EQ(stored[i], 0) << "byte " << i;
    EXPECT_EQ(memory.answerDelayMilliseconds(), 7);

    // Two single writes that together spell the signature are the same command.
    EXPECT_FALSE(memory.write(1002, std::vector<std::uint16_t>{bytePair('F', 'L')}));
    EXPECT_TRUE(memory.write(1003, std::vector<std::uint16_t>{bytePair('S', 'H')}));
    EXPECT_EQ(memory.read(1002, 2), (std::vector<std::uint16_t>{0, 0}));
}

TEST(ModuleMemory, LiveInputsMoveAroundTheWiredValue) {
    ModuleMemory fixed;
    ModuleMemory live(true);
    // Sets output 0 to 3 and output 1 to 0. The fixed memory keeps input 0 at its wired value,
    // which is zero at every time.
    EXPECT_FALSE(live.write(3024, std::vector<std::uint16_t>{0x0003}));
    for (const double seconds : {0.0, 1.5, 2.5, 7.0}) {
        EXPECT_EQ(fixed.input(0, seconds), 0);
        for (int k = 0; k < 12; ++k)
            EXPECT_LE(std::abs(live.input(k, seconds) - (1000 * live.output(k % 6) + k)), 100);
    }
    // Live inputs vary with time. Inputs 0 and 6 share output 0, yet they differ beyond their
    // index offset.
    EXPECT_NE(live.input(0, 0.0), live.input(0, 2.5));
    EXPECT_NE(live.input(0, 1.0), live.input(6, 1.0) - 6); // channels are not in step
}

TEST(ModuleMemory, AnswersARequestAsItsFunctionSays) {
    using Bytes = std::vector<std::uint8_t>;
    ModuleMemory memory;
    // Wraps `answer` with a second argument of 0. The optional flag receives its return value,
    // which is true when a store was requested.
    const auto answer = [&memory](const Bytes& request, bool* store = nullptr) {
        Bytes pdu;
        const bool stored = memory.answer(modbus::parseRequest(request), 0, pdu);
        if (store)
            *store = stored;
        return pdu;
    };
    // Register 1000 reads 0x0400 and register 1001 reads 1000.
    EXPECT_EQ(answer({0x03, 0x03, 0xE8, 0x00, 0x02}), (Bytes{0x03, 0x04, 0x04, 0x00, 0x03, 0xE8}));
    // The write is echoed. 0x02FE sets output 0 to -2 and output 1 to 2.
    EXPECT_EQ(answer({0x06, 0x0B, 0xD0, 0x02, 0xFE}), (Bytes{0x06, 0x0B, 0xD0, 0x02, 0xFE}));
    // Output 0 at -2 makes input 0 -2000: its low word is 0xF830.
    EXPECT_EQ(answer({0x03, 0x07, 0xD0, 0x00, 0x01}), (Bytes{0x03, 0x02, 0xF8, 0x30}));
    // The input block refuses writes, so the reply is the exception form with code 2. The unknown
    // function 0x91 gets code 1.
    EXPECT_EQ(answer({0x06, 0x07, 0xD0, 0x00, 0x01}), (Bytes{0x86, 0x02}));
    EXPECT_EQ(answer({0x91}), (Bytes{0x91, 0x01}));
    bool store = false;
    // Registers keep the low byte first, so 0x4C46 and 0x4853 put 'F','L','S','H' into bytes 4–7.
    EXPECT_EQ(answer({0x10, 0x03, 0xEA, 0x00, 0x02, 0x04, 0x4C, 0x46, 0x48, 0x53}, &store),
              (Bytes{0x10, 0x03, 0xEA, 0x00, 0x02}));
    EXPECT_TRUE(store); // "FLSH" at bytes 4-7
}
