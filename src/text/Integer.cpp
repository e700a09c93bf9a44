/*
 * Converts field texts and driver values to 32-bit integers and integers back to decimal text,
 * with no state kept between calls. integerFromText skips leading blanks, picks hexadecimal or
 * decimal from the prefix, and on failure reports the whole original text. integerFromValue
 * dispatches on the variant kind. Integer kinds are widened or cut to their low 32 bits. Reals are
 * rounded to 64 bits from their bit pattern, ties to even, and then cut. Currency is rounded from
 * ten-thousandths. Any other kind goes to convertOtherKind.
 */
#include "text/Integer.h"

#include "text/Failure.h"
#include "text/VariantConversion.h"

#include <bit>
#include <charconv>
#include <limits>
#include <optional>

namespace text {

namespace {

// Upper and lower case letters are both accepted; any other character gives nothing, which makes
// the whole text invalid.
std::optional<unsigned> hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return static_cast<unsigned>(c - u'0');
    if (c >= u'A' && c <= u'F')
        return static_cast<unsigned>(c - u'A' + 10);
    if (c >= u'a' && c <= u'f')
        return static_cast<unsigned>(c - u'a' + 10);
    return std::nullopt;
}

// Reads up to eight significant digits as a raw 32-bit pattern, so "FFFFFFFF" gives -1. An empty
// digit string, as in a bare "$", is rejected.
std::optional<std::int32_t> parseHex(std::u16string_view digits) {
    if (digits.empty())
        return std::nullopt;
    std::uint32_t bits = 0;
    for (char16_t c : digits) {
        const auto digit = hexDigit(c);
        if (!digit)
            return std::nullopt;
        // Leading zeros keep bits at zero and pass this test, so "000000001" is accepted; only a
        // ninth significant digit is refused.
        if (bits > 0x0FFFFFFFu) // a ninth significant digit would not fit
            return std::nullopt;
        bits = (bits << 4) | *digit;
    }
    return static_cast<std::int32_t>(bits);
}

// A lone sign, blanks after the digits and an empty text are all rejected.
std::optional<std::int32_t> parseDecimal(std::u16string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == u'-' || text.front() == u'+')) {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Magnitude up to 2^31 so that the most negative integer is reachable.
    constexpr std::uint32_t limit = 0x80000000u;
    std::uint32_t magnitude = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const auto digit = static_cast<std::uint32_t>(c - u'0');
        // This tests magnitude × 10 + digit ≤ 2^31 without overflowing. For 214748364 then 8:
        // (2147483648 − 8) / 10 = 214748364, so 2147483648 is reached. With 9 the bound is
        // 214748363, so the text is rejected.
        if (magnitude > (limit - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // 2^31 is only valid with a minus sign.
    if (!negative && magnitude == limit)
        return std::nullopt;
    // Negation is done in unsigned arithmetic, and the conversion back is modular, so a magnitude
    // of 2^31 gives the most negative value.
    return static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
}

// Keeps only the low 32 bits: 2^32 + 5 gives 5 and 4294967295 gives -1.
std::int32_t low32(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// Rounds from the bit pattern with integer arithmetic only, so neither the rounding mode nor
// the trapping status flags of the real environment come into play.
std::optional<std::int64_t> roundToInt64(double real) {
    const auto bits = std::bit_cast<std::uint64_t>(real);
    const bool negative = (bits >> 63) != 0;
    const auto exponent = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (exponent == 0x7FF)
        return std::nullopt; // infinity or not-a-number
    if (exponent == 0)
        return 0; // zero or subnormal, far below one half
    const std::uint64_t mantissa = fraction | (std::uint64_t{1} << 52);
    // The exponent bias of 1023 plus 52 fraction bits gives 1075. For 2.5, exponent 1024 and
    // mantissa 5 × 2^50 give scale -51.
    const int scale = exponent - 1075; // real = mantissa * 2^scale

    std::uint64_t magnitude = 0;
    if (scale >= 0) {
        // The mantissa is at least 2^52, so a shift of 12 or more reaches 2^64.
        if (scale > 11) // at least 2^64
            return std::nullopt;
        magnitude = mantissa << scale;
    } else if (-scale <= 53) {
        const int shift = -scale;
        // For 2.5 the shift is 51, half is 2^50 and rest is 2^50. That is an exact tie, and
        // magnitude 2 is even, so the result stays 2; 3.5 would round to 4.
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        const std::uint64_t rest = mantissa & ((std::uint64_t{1} << shift) - 1);
        magnitude = mantissa >> shift;
        if (rest > half || (rest == half && (magnitude & 1) != 0))
            ++magnitude;
    } // else below one half: zero

    constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
    // A negative result may reach 2^63, since the most negative 64-bit integer has that magnitude.
    if (magnitude > maxPositive + (negative ? 1 : 0))
        return std::nullopt;
    return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

// There is no 32-bit range check: 3e9 rounds to 3000000000, whose low 32 bits give -1294967296.
std::int32_t fromReal(double real) {
    const auto rounded = roundToInt64(real);
    if (!rounded)
        throw Failure(std::u16string(kInvalidFloatingPointOperation));
    return low32(*rounded);
}

std::int32_t fromSingle(float single) {
    // Widening a signalling not-a-number would raise the invalid flag; test the pattern first.
    if (((std::bit_cast<std::uint32_t>(single) >> 23) & 0xFF) == 0xFF)
        throw Failure(std::u16string(kInvalidFloatingPointOperation));
    return fromReal(static_cast<double>(single));
}

// scaled counts ten-thousandths, and division truncates toward zero. 25000 gives 2 with a tie,
// kept since 2 is even; 35000 gives 4; -15000 gives quotient -1 with a tie, and since -1 is odd it
// moves to -2.
std::int32_t fromCurrency(std::int64_t scaled) {
    constexpr std::int64_t unit = 10000;
    std::int64_t quotient = scaled / unit;
    const std::int64_t rest = scaled % unit; // same sign as scaled
    const std::int64_t twiceRest = rest < 0 ? -2 * rest : 2 * rest;
    if (twiceRest > unit || (twiceRest == unit && quotient % 2 != 0))
        quotient += scaled < 0 ? -1 : 1;
    return low32(quotient);
}

std::int32_t fromOtherKind(const VARIANT& value) {
    com::Variant converted;
    convertOtherKind(value, VT_I4, converted);
    return converted.lVal;
}

// Sixteen characters hold "-2147483648" and "4294967295". The ASCII digits are widened one by one.
template <typename Number> std::u16string decimalText(Number value) {
    char digits[16];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::u16string(static_cast<const char*>(digits), end);
}

} // namespace

std::int32_t integerFromText(std::u16string_view text) {
    std::u16string_view rest = text;
    while (!rest.empty() && rest.front() == u' ')
        rest.remove_prefix(1);

    std::optional<std::int32_t> result;
    // The one-character prefixes are tested first. '0' is not one of them, so "0x" reaches the
    // next test and a plain "0" falls through to decimal.
    if (!rest.empty() && (rest.front() == u'$' || rest.front() == u'x' || rest.front() == u'X'))
        result = parseHex(rest.substr(1));
    else if (rest.size() >= 2 && rest[0] == u'0' && (rest[1] == u'x' || rest[1] == u'X'))
        result = parseHex(rest.substr(2));
    else
        result = parseDecimal(rest);

    if (!result)
        throw Failure(notAValidInteger(text));
    return *result;
}

std::uint8_t byteNarrowing(std::int32_t value) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu);
}

std::uint16_t wordNarrowing(std::int32_t value) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu);
}

// 0x12345 keeps 0x2345 and gives {0x45, 0x23}.
std::array<std::uint8_t, 2> split16(std::int32_t value) {
    const std::uint16_t word = wordNarrowing(value);
    return {static_cast<std::uint8_t>(word & 0xFFu), static_cast<std::uint8_t>(word >> 8)};
}

// 200 keeps 0xC8 and reads back as -56.
std::int8_t signedByteNarrowing(std::int32_t value) {
    return static_cast<std::int8_t>(byteNarrowing(value));
}

std::int32_t integerFromValue(const VARIANT& value) {
    switch (value.vt) {
    case VT_I4:
        return value.lVal;
    case VT_UI1:
        return value.bVal;
    case VT_UI2:
        return value.uiVal;
    case VT_I1:
        // Plain char may be unsigned on some targets; the kind is signed.
        return static_cast<std::int8_t>(value.cVal);
    case VT_I2:
        return value.iVal;
    case VT_UI4:
        // Values above 2147483647 wrap, so 4294967295 gives -1.
        return static_cast<std::int32_t>(value.ulVal);
    case VT_I8:
        return low32(value.llVal);
    case VT_R4:
        return fromSingle(value.fltVal);
    case VT_R8:
        return fromReal(value.dblVal);
    case VT_CY:
        return fromCurrency(value.cyVal.int64);
    default:
        return fromOtherKind(value);
    }
}

std::u16string integerToText(std::int32_t value) {
    return decimalText(value);
}

// -1 prints as "4294967295".
std::u16string unsignedToText(std::int32_t value) {
    return decimalText(static_cast<std::uint32_t>(value));
}

} // namespace text
