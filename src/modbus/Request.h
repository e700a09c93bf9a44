#pragma once
// The Modbus requests the module understands, decoded from a PDU (function code first), and
// the PDUs it answers with. The module simulator serves them; traces describe them.

#include "modbus/Frame.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace modbus {

enum class ModbusException : std::uint8_t {
    IllegalFunction = 1,
    IllegalDataAddress = 2,
    IllegalDataValue = 3,
};

struct Request {
    int function = 0;
    int first = 0;          // register address
    int count = 0;          // registers
    bool malformed = false; // quantity or byte count out of the protocol's limits
    // What a write carries: values[0, count) when it is well formed.
    std::array<std::uint16_t, kMostRegistersWritten> values{};

    std::span<const std::uint16_t> written() const {
        return std::span(values).first(static_cast<std::size_t>(count));
    }
};

Request parseRequest(std::span<const std::uint8_t> pdu);

bool isServed(int function);
bool isWrite(const Request& request);

// Appends the answer to a request that succeeded; `read` holds the registers a read returns.
void appendAnswerPdu(std::vector<std::uint8_t>& out, const Request& request,
                     std::span<const std::uint16_t> read);
// A function code from 0x80 up keeps its own value, as it has the exception bit already.
void appendExceptionPdu(std::vector<std::uint8_t>& out, int function, int code);

// A gateway's word that no device behind it answered (path unavailable, target failed to
// respond): the gateway's own answer, not a module's.
inline constexpr bool isGatewayException(int code) {
    return code == 0x0A || code == 0x0B;
}

// The Modbus exception's name for an exception code, e.g. 2: "illegal data address".
std::string exceptionName(int code);
// The same name appended to `out`, for a caller that keeps its buffer.
void appendExceptionName(std::string& out, int code);

} // namespace modbus
