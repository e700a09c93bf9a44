#include "text/PowersOfTen.h"

#include <bit>
#include <cmath>

namespace text {

namespace {

// The tables are derived here, by the compiler, from exact integer arithmetic, so that no
// conversion pays for them at run time and the derivation stays beside the numbers.

// A natural number as little-endian 32-bit limbs: enough for 10^4608 (15308 bits).
struct Natural {
    static constexpr std::size_t kLimbs = 4608 * 3322 / 1000 / 32 + 2;
    std::uint32_t limb[kLimbs]{};
    std::size_t size = 1;

    constexpr void multiplyBy(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint64_t product = std::uint64_t{limb[i]} * factor + carry;
            limb[i] = static_cast<std::uint32_t>(product);
            carry = product >> 32;
        }
        if (carry)
            limb[size++] = static_cast<std::uint32_t>(carry);
    }

    constexpr bool bitAt(std::size_t bit) const { return (limb[bit / 32] >> (bit % 32)) & 1u; }
    constexpr std::size_t length() const {
        return (size - 1) * 32 + std::bit_width(limb[size - 1]);
    }
};

// 2^exponent times an exact significand: every step only moves the exponent, so it is exact
// and the compiler may fold it whatever the rounding mode.
constexpr Extended timesTwoTo(Extended value, std::size_t exponent) {
    for (; exponent >= 64; exponent -= 64)
        value *= 0x1p64L;
    for (; exponent > 0; --exponent)
        value *= 2;
    return value;
}

// The extended real nearest to n: its top 64 bits, rounded to nearest with ties to even.
constexpr Extended nearestExtended(const Natural& n) {
    const std::size_t length = n.length();
    if (length <= 64)
        return static_cast<Extended>(std::uint64_t{n.limb[1]} << 32 | n.limb[0]);
    const std::size_t dropped = length - 64;
    std::uint64_t top = 0;
    for (std::size_t bit = length; bit-- > dropped;)
        top = (top << 1) | (n.bitAt(bit) ? 1u : 0u);
    const bool half = n.bitAt(dropped - 1);
    bool below = false; // any bit set under the half bit
    for (std::size_t bit = 0; bit + 1 < dropped && !below; bit += 32)
        below = bit + 32 < dropped ? n.limb[bit / 32] != 0
                                   : (n.limb[bit / 32] & ((1u << (dropped - 1 - bit)) - 1)) != 0;
    std::size_t exponent = dropped;
    if (half && (below || (top & 1u))) {
        if (++top == 0) { // carried out of 64 bits
            top = std::uint64_t{1} << 63;
            ++exponent;
        }
    }
    return timesTwoTo(static_cast<Extended>(top), exponent);
}

constexpr bool inTables(int n) {
    return n < 32 || (n % 32 == 0 && n / 32 < 16) || n % 512 == 0;
}

// One pass over the powers that the tables hold, in steps of at most 10^9 (one limb factor).
constexpr PowerOfTenTables derivedTables() {
    PowerOfTenTables tables{};
    Natural power;
    power.limb[0] = 1;
    constexpr int kLast = 512 * 9;
    for (int n = 0;;) {
        const Extended nearest = inTables(n) ? nearestExtended(power) : 0;
        if (n < 32)
            tables.units[n] = nearest;
        if (n % 32 == 0 && n / 32 < 16)
            tables.thirtyTwos[n / 32] = nearest;
        if (n % 512 == 0)
            tables.fiveTwelves[n / 512] = nearest;
        if (n == kLast)
            return tables;
        int next = n + 1;
        while (next < n + 9 && !inTables(next))
            ++next;
        std::uint32_t factor = 1;
        for (; n < next; ++n)
            factor *= 10;
        power.multiplyBy(factor);
    }
}

constexpr PowerOfTenTables kTables = derivedTables();

// The derivation checked against the compiler's own correctly rounded literals where it is easy
// to go wrong: 10^19 is the first power beyond 64 bits, 10^27 = 2^27 × 5^27 the last exact one
// (5^28 > 2^64), 10^4608 the longest.
static_assert(kTables.units[27] == 1e27L && kTables.units[19] == 1e19L);
static_assert(kTables.thirtyTwos[0] == 1 && kTables.fiveTwelves[0] == 1);
static_assert(kTables.thirtyTwos[1] == 1e32L && kTables.fiveTwelves[9] == 1e4608L);

} // namespace

const PowerOfTenTables& powerOfTenTables() {
    return kTables;
}

Extended scaleByPowerOfTen(Extended value, std::int64_t power) {
    const PowerOfTenTables& t = kTables;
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
