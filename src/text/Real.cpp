/*
 * Converts between field texts, driver values, singles and extended reals. Floating-point work
 * that can overflow runs inside computeWithoutFault, which reports overflow, invalid and
 * divide-by-zero flags and restores the environment. realFromText first checks the shape with
 * scan, then sums the digits as a whole number and scales it once by a power of ten. realToText
 * gets eighteen digits from one scaling, rounds them to fifteen and chooses plain or exponent
 * form.
 */
#include "text/Real.h"

#include "text/Failure.h"
#include "text/PowersOfTen.h"
#include "text/VariantConversion.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

namespace text {

namespace {

// Runs a computation with the status flags cleared, tells whether it overflowed or was invalid,
// and puts the environment back as it was whatever happened.
template <class Computation> bool computeWithoutFault(Computation&& computation) {
    std::fenv_t saved;
    // feholdexcept saves the environment, clears the flags and stops traps. fesetenv then brings
    // back the flags from before, so flags raised inside never leak to the caller; underflow and
    // inexact are not tested.
    std::feholdexcept(&saved);
    computation();
    const bool faulted = std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO) != 0;
    std::fesetenv(&saved);
    return !faulted;
}

bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

struct Scanned {
    bool negative = false;
    std::u16string_view digits; // integer and fraction digits with the separator between
    std::int64_t fractionDigits = 0;
    std::int64_t exponent = 0;
};

std::optional<Scanned> scan(std::u16string_view text, char16_t separator) {
    Scanned s;
    std::size_t i = 0;
    // Past the end this yields a NUL character, which stops every loop without separate bounds
    // checks. A NUL inside the text also stops them, and the end test then fails.
    const auto at = [&](std::size_t j) { return j < text.size() ? text[j] : u'\0'; };
    while (at(i) == u' ')
        ++i;
    if (at(i) == u'+' || at(i) == u'-')
        s.negative = at(i++) == u'-';
    const std::size_t mantissa = i;
    while (isDigit(at(i)))
        ++i;
    // The bounds check here keeps a NUL separator from matching past the end.
    if (i < text.size() && text[i] == separator) {
        ++i;
        const std::size_t fraction = i;
        while (isDigit(at(i)))
            ++i;
        s.fractionDigits = static_cast<std::int64_t>(i - fraction);
    }
    // Texts such as "-", "E5" or blanks alone are rejected here.
    if (i == mantissa) // neither a digit nor the separator
        return std::nullopt;
    s.digits = text.substr(mantissa, i - mantissa);
    if (at(i) == u'E' || at(i) == u'e') {
        ++i;
        bool negativeExponent = false;
        if (at(i) == u'+' || at(i) == u'-')
            negativeExponent = at(i++) == u'-';
        // Digits are read while the exponent so far, with its sign, is below 500. A negative
        // one always is; it is held at a bound far beyond any power that leaves a non-zero.
        while (isDigit(at(i)) && s.exponent < 500) {
            const int digit = at(i++) - u'0';
            // Once 500 is reached reading stops. Any digits left then fail the end test, so
            // "1E50000" is rejected as not valid.
            s.exponent = negativeExponent ? s.exponent * 10 - digit : s.exponent * 10 + digit;
            if (s.exponent < -1'000'000'000)
                s.exponent = -1'000'000'000;
        }
    }
    while (at(i) == u' ')
        ++i;
    if (i != text.size())
        return std::nullopt;
    return s;
}

// Bits of a single or double telling a signalling not-a-number.
bool isSignallingNaN(float f) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // A NaN pattern: all exponent bits set, a non-zero fraction, and the quiet bit clear.
    return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) && !(bits & 0x00400000u);
}
bool isSignallingNaN(double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    constexpr std::uint64_t exponent = 0x7FF0000000000000u, quiet = 0x0008000000000000u;
    return (bits & exponent) == exponent && (bits & 0x000FFFFFFFFFFFFFu) && !(bits & quiet);
}

// Converting a signalling NaN would raise the invalid flag, so it is caught from the bits and
// reported as a failure.
template <class Real> Extended widened(Real value) {
    if (isSignallingNaN(value))
        throw Failure(std::u16string(kInvalidFloatingPointOperation));
    return static_cast<Extended>(value);
}

} // namespace

std::u16string notAValidReal(std::u16string_view text) {
    std::u16string message = u"'";
    message += text;
    message += u"' is not a valid floating point value";
    return message;
}

// "12.5E1" yields digits "12.5", value 125 and scale 1 − 1 = 0, so the result is 125. The sign is
// applied last, so "-0" gives negative zero.
Extended realFromText(std::u16string_view text, char16_t separator) {
    const auto scanned = scan(text, separator);
    if (!scanned)
        throw Failure(notAValidReal(text));
    Extended value = 0;
    const bool finite = computeWithoutFault([&] {
        for (char16_t c : scanned->digits) {
            if (c == separator)
                continue;
            value = value * 10;
            value = value + (c - u'0');
        }
        value = scaleByPowerOfTen(value, scanned->exponent - scanned->fractionDigits);
    });
    // An infinite result fails even when no flag reports it.
    if (!finite || std::isinf(value))
        throw Failure(notAValidReal(text));
    return scanned->negative ? -value : value;
}

float singleRounding(Extended value) {
    // A NaN is returned as a quiet single NaN with its sign, not converted.
    if (std::isnan(value))
        return std::signbit(value) ? -std::numeric_limits<float>::quiet_NaN()
                                   : std::numeric_limits<float>::quiet_NaN();
    float single = 0;
    const bool fits = computeWithoutFault([&] { single = static_cast<float>(value); });
    // Only a finite value that becomes infinite counts as overflow; an infinite input stays
    // infinite.
    if (!fits || (std::isinf(single) && !std::isinf(value)))
        throw Failure(std::u16string(kFloatingPointOverflow));
    return single;
}

Extended realFromValue(const VARIANT& value) {
    switch (value.vt) {
    case VT_R4:
        return widened(value.fltVal);
    case VT_R8:
    case VT_DATE:
        return widened(value.dblVal);
    case VT_CY:
        // The 64-bit count is exact in the extended significand, so the only rounding is the
        // single division.
        return static_cast<Extended>(value.cyVal.int64) / 10000;
    case VT_I1:
        return static_cast<signed char>(value.cVal);
    case VT_I2:
        return value.iVal;
    case VT_I4:
        return value.lVal;
    case VT_I8:
        return static_cast<Extended>(value.llVal);
    case VT_UI1:
        return value.bVal;
    case VT_UI2:
        return value.uiVal;
    case VT_UI4:
        return value.ulVal;
    default:
        break;
    }
    com::Variant converted;
    convertOtherKind(value, VT_R8, converted);
    return widened(converted.dblVal);
}

namespace {

constexpr std::uint64_t kTenTo18 = 1'000'000'000'000'000'000u;

// Rounds to a whole number, ties to even, in the current (nearest) rounding mode.
Extended whole(Extended x) {
    // nearbyint rounds in the current mode without raising inexact.
    return std::nearbyint(x);
}

} // namespace

std::u16string realToText(Extended value, char16_t separator) {
    if (std::isnan(value))
        return u"NAN";
    if (std::isinf(value))
        return value < 0 ? u"-INF" : u"INF";
    if (value == 0)
        return u"0";

    std::u16string text = value < 0 ? u"-" : u"";
    Extended magnitude = std::fabs(value);
    int e = 0;
    std::frexp(magnitude, &e);
    // frexp gives a fraction in [0.5, 1), hence the decrement.
    --e; // 2^e <= magnitude < 2^(e+1)
    // floor(e × log10 2) + 1, with log10 2 ≈ 19728 / 2^16; C++20 shifts negatives arithmetically.
    int decimalExponent = ((e * 19728) >> 16) + 1;

    // Eighteen raw digits.
    Extended scaled = whole(scaleByPowerOfTen(magnitude, 18 - decimalExponent));
    // The estimate can be one too low. For 1000, e is 9 and the estimate 3 gives 1000 × 10^15 =
    // 10^18, so it is divided and E becomes 4. For 0.1, e is -4 and the estimate -1 is corrected
    // to 0.
    if (scaled >= static_cast<Extended>(kTenTo18)) {
        scaled = whole(scaled / 10);
        ++decimalExponent;
    }
    std::uint64_t raw = static_cast<std::uint64_t>(scaled);
    char digits[19];
    for (int i = 17; i >= 0; --i, raw /= 10)
        digits[i] = static_cast<char>('0' + raw % 10);

    // Fifteen significant digits, rounded on the raw digits.
    int count = 15;
    // Only the sixteenth digit decides, half up. A carry through fifteen nines leaves "1" and
    // raises E, so 9.999999999999995 prints as "10".
    if (digits[15] >= '5') {
        int i = 14;
        for (; i >= 0 && digits[i] == '9'; --i)
            digits[i] = '0';
        if (i >= 0) {
            ++digits[i];
        } else {
            digits[0] = '1';
            count = 1;
            ++decimalExponent;
        }
    }
    while (count > 1 && digits[count - 1] == '0')
        --count;

    const auto put = [&text](char c) { text += static_cast<char16_t>(c); };
    const int E = decimalExponent;
    // Exponent form is used from 10^15 up and below 10^-4. For 9.99999974737875E-5, E is -4 and E
    // − 1 = -5 is printed; to_string supplies the minus but never a plus.
    if (E > 15 || E < -3) {
        put(digits[0]);
        if (count > 1) {
            text += separator;
            for (int i = 1; i < count; ++i)
                put(digits[i]);
        }
        put('E');
        for (char c : std::to_string(E - 1))
            put(c);
    } else if (E >= 1) {
        // Missing digits are zeros: 1000 has count 1 and E 4.
        for (int i = 0; i < E; ++i)
            put(i < count ? digits[i] : '0');
        if (count > E) {
            text += separator;
            for (int i = E; i < count; ++i)
                put(digits[i]);
        }
    } else {
        // 0.001 has E of -2, so two zeros follow the separator before the digit 1.
        put('0');
        text += separator;
        text.append(static_cast<std::size_t>(-E), u'0');
        for (int i = 0; i < count; ++i)
            put(digits[i]);
    }
    return text;
}

} // namespace text
