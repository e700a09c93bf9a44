#include "text/PowersOfTen.h"

#include <bit>
#include <cmath>
#include <vector>

namespace text {

namespace {

// A natural number as little-endian 32-bit limbs.
using Natural = std::vector<std::uint32_t>;

void multiplyByTen(Natural& n) {
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : n) {
        const std::uint64_t product = std::uint64_t{limb} * 10 + carry;
        limb = static_cast<std::uint32_t>(product);
        carry = product >> 32;
    }
    if (carry)
        n.push_back(static_cast<std::uint32_t>(carry));
}

bool bitAt(const Natural& n, std::size_t bit) {
    return (n[bit / 32] >> (bit % 32)) & 1u;
}

// The extended real nearest to n: its top 64 bits, rounded to nearest with ties to even.
Extended nearestExtended(const Natural& n) {
    const std::size_t length = (n.size() - 1) * 32 + std::bit_width(n.back());
    if (length <= 64) {
        std::uint64_t exact = 0;
        for (std::size_t i = n.size(); i-- > 0;)
            exact = (exact << 32) | n[i];
        return static_cast<Extended>(exact);
    }
    const std::size_t dropped = length - 64;
    std::uint64_t top = 0;
    for (std::size_t bit = length; bit-- > dropped;)
        top = (top << 1) | (bitAt(n, bit) ? 1u : 0u);
    const bool half = bitAt(n, dropped - 1);
    bool below = false;
    for (std::size_t bit = 0; bit + 1 < dropped && !below; ++bit)
        below = bitAt(n, bit);
    int exponent = static_cast<int>(dropped);
    if (half && (below || (top & 1u))) {
        if (++top == 0) { // carried out of 64 bits
            top = std::uint64_t{1} << 63;
            ++exponent;
        }
    }
    return std::ldexp(static_cast<Extended>(top), exponent); // exact: only the exponent moves
}

PowerOfTenTables buildTables() {
    PowerOfTenTables tables{};
    Natural power{1};
    for (int n = 0; n <= 512 * 9; ++n) {
        if (n < 32)
            tables.units[n] = nearestExtended(power);
        if (n % 32 == 0 && n / 32 < 16)
            tables.thirtyTwos[n / 32] = nearestExtended(power);
        if (n % 512 == 0)
            tables.fiveTwelves[n / 512] = nearestExtended(power);
        multiplyByTen(power);
    }
    return tables;
}

} // namespace

const PowerOfTenTables& powerOfTenTables() {
    static const PowerOfTenTables tables = buildTables();
    return tables;
}

Extended scaleByPowerOfTen(Extended value, std::int64_t power) {
    const PowerOfTenTables& t = powerOfTenTables();
    const bool multiply = power > 0;
    std::uint64_t magnitude =
        power < 0 ? 0 - static_cast<std::uint64_t>(power) : static_cast<std::uint64_t>(power);
    auto apply = [&](Extended factor) { value = multiply ? value * factor : value / factor; };
    if (const auto units = magnitude % 32)
        apply(t.units[units]);
    if (const auto thirtyTwos = (magnitude / 32) % 16)
        apply(t.thirtyTwos[thirtyTwos]);
    // Beyond the last table its largest entry is applied as often as needed; once the value is
    // zero or infinite no further factor can change it, so an exponent of any length stops there.
    constexpr std::uint64_t last = std::tuple_size_v<decltype(t.fiveTwelves)> - 1;
    std::uint64_t fiveTwelves = magnitude / 512;
    for (; fiveTwelves > last; fiveTwelves -= last) {
        if (value == 0 || std::isinf(value))
            return value;
        apply(t.fiveTwelves[last]);
    }
    if (fiveTwelves)
        apply(t.fiveTwelves[fiveTwelves]);
    return value;
}

} // namespace text
