#pragma once
// The Modbus requests the module understands, decoded from a PDU (function code first), and
// the PDUs it answers with.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace simulator {

inline constexpr int kReadHoldingRegisters = 0x03;
inline constexpr int kWriteSingleRegister = 0x06;
inline constexpr int kWriteMultipleRegisters = 0x10;

enum class Exception : std::uint8_t {
    IllegalFunction = 1,
    IllegalDataAddress = 2,
    IllegalDataValue = 3,
};

std::string_view exceptionName(Exception exception);

struct Request {
    int function = 0;
    int first = 0;                     // register address
    int count = 0;                     // registers
    std::vector<std::uint16_t> values; // what a write carries
    bool malformed = false;            // quantity or byte count out of the protocol's limits
};

Request parseRequest(std::span<const std::uint8_t> pdu);

bool isServed(int function);
bool isWrite(const Request& request);

// The answer to a request that succeeded; `read` holds the registers a read returns.
std::vector<std::uint8_t> answerPdu(const Request& request, std::span<const std::uint16_t> read);
std::vector<std::uint8_t> exceptionPdu(int function, Exception exception);

} // namespace simulator
