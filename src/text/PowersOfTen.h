#pragma once
// Powers of ten as extended reals, in the three tables the real rules scale by.

#include "text/Extended.h"

#include <array>
#include <cstdint>

namespace text {

struct PowerOfTenTables {
    std::array<Extended, 32> units;       // 10^0 .. 10^31
    std::array<Extended, 16> thirtyTwos;  // 10^(32 j), j = 0 .. 15: 10^32 .. 10^480
    std::array<Extended, 10> fiveTwelves; // 10^(512 k), k = 0 .. 9: 10^512 .. 10^4608
};

// Derived by the compiler from exact integer arithmetic: each entry is the extended real nearest
// to the power (ties to even), so entries up to 10^27 are exact.
const PowerOfTenTables& powerOfTenTables();

// value × 10^power (or ÷ 10^-power), in the tables' three steps, each rounded to nearest:
// 10^(|p| mod 32), then 10^(32 × ((|p| div 32) mod 16)), then 10^(512 × (|p| div 512)).
// Beyond the last table the largest entry is applied as often as needed.
Extended scaleByPowerOfTen(Extended value, std::int64_t power);

} // namespace text
