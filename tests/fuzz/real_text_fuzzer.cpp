// The real text rule and the real display rule, with either separator: any text gives a value
// or the rule's own failure and leaves the floating-point environment as it was; a plain
// decimal text gives the value the C library reads from it; exchanging full stop and comma in
// the text and the separator changes nothing; every single's display reads back to the same
// single (negative zero to zero).

#include "FuzzInput.h"
#include "text/Failure.h"
#include "text/FloatingPoint.h"
#include "text/Real.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>

using text::Extended;

namespace {

struct Outcome {
    enum Kind { Value, Overflow, Refused } kind;
    Extended value = 0; // as the text rule gives it
    std::uint32_t single = 0;

    bool operator==(const Outcome& other) const {
        return kind == other.kind && value == other.value &&
               std::signbit(value) == std::signbit(other.value) && single == other.single;
    }
};

void requireUntouchedEnvironment(const std::u16string& text) {
    fuzz::require(std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO) == 0 &&
                      std::fegetround() == FE_TONEAREST,
                  "the rules leave the floating-point environment as it was",
                  fuzz::printable(text));
}

// From 2^128 - 2^103 in magnitude up a value does not round into a single.
const Extended kSingleOverflow = std::ldexp(static_cast<Extended>((1 << 25) - 1), 103);

Outcome read(const std::u16string& text, char16_t separator) {
    std::feclearexcept(FE_ALL_EXCEPT);
    Outcome outcome{Outcome::Refused};
    try {
        outcome.value = text::realFromText(text, separator);
    } catch (const text::Failure& failure) {
        fuzz::require(failure.message() == text::notAValidReal(text),
                      "a refused text gets the rule's own message", fuzz::printable(text));
        requireUntouchedEnvironment(text);
        return outcome;
    }
    fuzz::require(std::isfinite(outcome.value), "a text reads as a finite value",
                  fuzz::printable(text));
    try {
        outcome.single = std::bit_cast<std::uint32_t>(text::singleRounding(outcome.value));
        outcome.kind = Outcome::Value;
    } catch (const text::Failure& failure) {
        fuzz::require(failure.message() == text::kFloatingPointOverflow,
                      "single rounding fails only with its overflow", fuzz::printable(text));
        outcome.kind = Outcome::Overflow;
    }
    fuzz::require((outcome.kind == Outcome::Overflow) ==
                      (std::fabs(outcome.value) >= kSingleOverflow),
                  "single rounding overflows exactly from 2^128 - 2^103", fuzz::printable(text));
    requireUntouchedEnvironment(text);
    return outcome;
}

std::u16string exchangeSeparators(std::u16string text) {
    for (char16_t& c : text)
        c = c == u'.' ? u',' : c == u',' ? u'.' : c;
    return text;
}

// A single's display, read back with the same separator, gives the same single.
void requireRoundTrip(std::uint32_t pattern, char16_t separator) {
    const float single = std::bit_cast<float>(pattern);
    if (!std::isfinite(single))
        return;
    const std::u16string shown = text::realToText(single, separator);
    const Outcome back = read(shown, separator);
    fuzz::require(back.kind == Outcome::Value &&
                      back.single == (pattern == 0x80000000u ? 0u : pattern),
                  "a single's display reads back to it", fuzz::printable(shown));
}

// Plain decimal texts that the C library reads in the same way, up to rounding.
const std::regex kPlainDecimal(" *[+-]?[0-9]{1,20}(\\.[0-9]{0,10})?([eE][+-]?[0-9]{1,3})? *");

void requireCloseToTheLibrary(const std::u16string& text, const Outcome& outcome) {
    std::string plain;
    for (char16_t c : text) {
        if (c > 0x7F)
            return;
        plain += static_cast<char>(c);
    }
    if (plain.size() > 80 || !std::regex_match(plain, kPlainDecimal))
        return;
    fuzz::require(outcome.kind != Outcome::Refused, "a plain decimal text is read", plain);
    const Extended library = std::strtold(plain.c_str(), nullptr);
    std::feclearexcept(FE_ALL_EXCEPT);
    // At most 30 digits and three scaling steps, each rounded: a few units of the last place.
    const Extended tolerance = std::fabs(library) * 0x1p-58L;
    fuzz::require(std::fabs(outcome.value - library) <= tolerance ||
                      std::fabs(library) < std::numeric_limits<Extended>::min(),
                  "a plain decimal text gives the value the C library reads", plain);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    text::initFloatingPointEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const auto pattern = input.number<std::uint32_t>();
    requireRoundTrip(pattern, u'.');
    requireRoundTrip(pattern, u',');

    const std::u16string typed = input.text();
    const Outcome withFullStop = read(typed, u'.');
    const Outcome withComma = read(exchangeSeparators(typed), u',');
    fuzz::require(withFullStop == withComma,
                  "exchanging full stop and comma in text and separator changes nothing",
                  fuzz::printable(typed));
    requireCloseToTheLibrary(typed, withFullStop);
    if (withFullStop.kind == Outcome::Value) {
        requireRoundTrip(withFullStop.single, u'.');
        requireRoundTrip(withFullStop.single, u',');
    }
    return 0;
}
