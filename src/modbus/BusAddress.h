#pragma once
// Why an address is no module's, worded once for every program that refuses one.

#include "modbus/Frame.h"

#include <optional>
#include <string>
#include <string_view>

namespace modbus {

inline constexpr std::string_view kUnitZeroReason =
    "0 is no module's address: on a serial line it is the broadcast, which no module answers, "
    "and behind a TCP gateway it names the gateway itself; give the module's own address, 1 to "
    "247";

// Nothing for a module's address; else why not.
inline std::optional<std::string> busAddressProblem(long address) {
    if (address == 0)
        return std::string(kUnitZeroReason);
    if (address < kLowestBusAddress || address > kHighestBusAddress)
        return "a module's address is " + std::to_string(kLowestBusAddress) + " to " +
               std::to_string(kHighestBusAddress);
    return std::nullopt;
}

} // namespace modbus
