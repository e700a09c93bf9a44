/*
 * Tests the conversion of texts and variants into 32-bit integers and back: integerFromText
 * against decimal and hexadecimal spellings, the narrowing helpers, integerFromValue over every
 * variant kind and under each rounding mode, and the decimal display. Each case runs through
 * expectOutcome, which catches a Failure with failureOf and compares its message after traceable,
 * so that control and non-ASCII characters show as escapes.
 */
#include "FailureOf.h"
#include "Variants.h"
#include "text/Failure.h"
#include "text/Integer.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Readable trace of a UTF-16 text: ASCII as is, everything else escaped.
std::string traceable(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out;
}

// Runs `call`, expecting either `expected` or a Failure with `message`.
template <typename Call>
void expectOutcome(Call call, std::optional<std::int32_t> expected, std::u16string_view message) {
    // got stays 0 when the call throws; each of the four pairings of success or failure against
    // what was expected reports differently, and messages are compared through traceable so a
    // mismatch prints readable text.
    std::int32_t got = 0;
    const auto failure = testing_support::failureOf([&] { got = call(); });
    if (!failure) {
        if (expected)
            EXPECT_EQ(got, *expected);
        else
            ADD_FAILURE() << "expected failure '" << traceable(message) << "', got " << got;
    } else {
        if (expected)
            ADD_FAILURE() << "expected " << *expected << ", got failure '" << traceable(*failure)
                          << "'";
        else
            EXPECT_EQ(traceable(*failure), traceable(message));
    }
}

TEST(IntegerText, AcceptsDecimalAndHexadecimalFormsAndNamesTheWholeTextOnFailure) {
    struct Case {
        std::u16string_view text;
        std::optional<std::int32_t> expected; // empty: the text fails
    };
    // The table fixes the rules: leading spaces are allowed, but trailing ones, tabs and no-break
    // spaces are not; a sign is accepted only on decimal text; $, 0x, 0X, x and X introduce
    // hexadecimal, whose value is the 32-bit pattern, so $FFFFFFFF is -1, and leading zeros do not
    // count toward its eight digits, while a ninth significant digit fails; decimal must lie
    // within the int32 range.
    const Case cases[] = {
        // Decimal, with blanks and signs.
        {u"", std::nullopt},
        {u"0", 0},
        {u"12", 12},
        {u" 12", 12},
        {u"    12", 12},
        {u"12 ", std::nullopt},
        {u" ", std::nullopt},
        {u"+7", 7},
        {u"-7", -7},
        {u"-0", 0},
        {u"007", 7},
        {u"010", 10},
        {u"- 5", std::nullopt},
        {u"--5", std::nullopt},
        {u"+-5", std::nullopt},
        {u"-", std::nullopt},
        {u"+", std::nullopt},
        // Range boundaries.
        {u"2147483647", kMax},
        {u"-2147483648", kMin},
        {u"+0002147483647", kMax},
        {u"2147483648", std::nullopt},
        {u"-2147483649", std::nullopt},
        {u"4294967296", std::nullopt},
        {u"99999999999999999999", std::nullopt},
        // Hexadecimal prefixes and widths.
        {u"$1F", 31},
        {u"0x1F", 31},
        {u"0X1f", 31},
        {u"x1F", 31},
        {u"X1f", 31},
        {u" $1F", 31},
        {u"$FF", 255},
        {u"$abcdef", 0xABCDEF},
        {u"$FFFFFFFF", -1},
        {u"$80000000", kMin},
        {u"$7FFFFFFF", kMax},
        {u"$000000001", 1},
        {u"0x00000000FFFFFFFF", -1},
        {u"$100000000", std::nullopt},
        {u"0x1FFFFFFFF", std::nullopt},
        {u"-$1F", std::nullopt},
        {u"-0x1F", std::nullopt},
        {u"+$1F", std::nullopt},
        {u"$", std::nullopt},
        {u"0x", std::nullopt},
        {u"x", std::nullopt},
        {u"$1G", std::nullopt},
        {u"$fg", std::nullopt},
        {u"$1F ", std::nullopt},
        {u"$ 1F", std::nullopt},
        {u"00x1", std::nullopt},
        {u"0$1", std::nullopt},
        // Not integers at all.
        {u"1.0", std::nullopt},
        {u"1e3", std::nullopt},
        {u"1 000", std::nullopt},
        {u"1,000", std::nullopt},
        {u"\t12", std::nullopt},
        {u"\u00A012", std::nullopt},     // no-break space is not a blank
        {u"\uFF11\uFF12", std::nullopt}, // full-width digits are not digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text '" + traceable(c.text) + "'");
        // The expected message is built from the same unaltered text, so it must quote blanks and
        // prefixes exactly as given.
        expectOutcome([&] { return text::integerFromText(c.text); }, c.expected,
                      text::notAValidInteger(c.text));
    }
}

TEST(IntegerText, FailureMessageQuotesTheTextVerbatim) {
    EXPECT_EQ(text::notAValidInteger(u""), u"'' is not a valid integer value");
    EXPECT_EQ(text::notAValidInteger(u"\t12 "), u"'\t12 ' is not a valid integer value");
    // An accented letter makes the whole text fail, and it appears in the message just as it was
    // written.
    EXPECT_EQ(testing_support::failureOf([] { text::integerFromText(u" 1\u00E9 "); }),
              u"' 1\u00E9 ' is not a valid integer value");
}

TEST(Narrowing, KeepsTheLowBitsWithoutRangeChecks) {
    struct Case {
        std::int32_t value;
        std::uint8_t byte;
        std::uint16_t word;
        std::uint8_t low, high;
        std::int8_t signedByte;
    };
    // Byte and word keep the value modulo 256 and 65536, split16 gives the low and high bytes of
    // the low 16 bits, and the signed byte reads the low byte as two's complement; for example
    // 1000 is 0x3E8, giving byte 0xE8 = 232, signed -24 and high byte 0x03, and -129 is
    // 0xFFFFFF7F, giving word 0xFF7F.
    const Case cases[] = {
        {0, 0, 0, 0x00, 0x00, 0},
        {127, 127, 127, 0x7F, 0x00, 127},
        {128, 128, 128, 0x80, 0x00, -128},
        {200, 200, 200, 0xC8, 0x00, -56},
        {255, 255, 255, 0xFF, 0x00, -1},
        {256, 0, 256, 0x00, 0x01, 0},
        {300, 44, 300, 0x2C, 0x01, 44},
        {1000, 232, 1000, 0xE8, 0x03, -24},
        {65535, 255, 65535, 0xFF, 0xFF, -1},
        {65536, 0, 0, 0x00, 0x00, 0},
        {65536 + 5, 5, 5, 0x05, 0x00, 5},
        {-1, 255, 65535, 0xFF, 0xFF, -1},
        {-129, 127, 0xFF7F, 0x7F, 0xFF, 127},
        {kMin, 0, 0, 0x00, 0x00, 0},
        {kMax, 255, 65535, 0xFF, 0xFF, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(text::byteNarrowing(c.value), c.byte);
        EXPECT_EQ(text::wordNarrowing(c.value), c.word);
        const auto bytes = text::split16(c.value);
        EXPECT_EQ(bytes[0], c.low);
        EXPECT_EQ(bytes[1], c.high);
        EXPECT_EQ(text::signedByteNarrowing(c.value), c.signedByte);
    }
}

using namespace testing_support::variants;

TEST(ValueToInteger, ConvertsEachKindOfValue) {
    constexpr float kInfF = std::numeric_limits<float>::infinity();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Static so the pointer stays valid for the whole test; the by-reference variant is expected
    // to fail with the invalid-conversion message rather than be followed.
    static LONG referenced = 5;
    VARIANT byReference = variantOf(VT_I4 | VT_BYREF);
    byReference.byref = &referenced;

    struct Case {
        const char* name;
        VARIANT value;
        std::optional<std::int32_t> expected; // empty: fails with `message`
        std::u16string_view message;
    };
    const std::u16string_view fpo = text::kInvalidFloatingPointOperation;
    const std::u16string_view ivt = text::kInvalidVariantTypeConversion;
    // Wide integers keep their low 32 bits, so 0x100000005 gives 5. Floating values round ties to
    // even into a 64-bit integer and keep its low 32 bits: 4294967294.5 rounds to 4294967294, that
    // is 0xFFFFFFFE, giving -2, while 4294967295.5 rounds to 2^32, giving 0, and 2^63 - 1024 gives
    // 0xFFFFFC00, that is -1024. Values outside the 64-bit range, infinities and NaNs fail.
    // Currency divides by 10000 with ties to even, so 14999 gives 1, 25001 gives 3, and -15000,
    // which is -1.5, gives -2.
    const Case cases[] = {
        {"I4", i4(-123456), -123456, {}},
        {"I4 min", i4(kMin), kMin, {}},
        {"UI1", ui1(255), 255, {}},
        {"UI2", ui2(65535), 65535, {}},
        {"I1", i1(-5), -5, {}},
        {"I1 min", i1(-128), -128, {}},
        {"I2", i2(-300), -300, {}},
        {"UI4 high", ui4(0xFFFFFFFFu), -1, {}},
        {"UI4 2^31", ui4(0x80000000u), kMin, {}},
        {"I8 low bits", i8(0x100000005LL), 5, {}},
        {"I8 -1", i8(-1), -1, {}},
        {"I8 2^31", i8(0x80000000LL), kMin, {}},
        // Singles: ties to even, low 32 bits of the 64-bit result.
        {"R4 2.5", r4(2.5f), 2, {}},
        {"R4 3.5", r4(3.5f), 4, {}},
        {"R4 1.5", r4(1.5f), 2, {}},
        {"R4 0.5", r4(0.5f), 0, {}},
        {"R4 -2.5", r4(-2.5f), -2, {}},
        {"R4 -1", r4(-1.0f), -1, {}},
        {"R4 0.75", r4(0.75f), 1, {}},
        {"R4 2^31", r4(0x1p31f), kMin, {}},
        {"R4 2^32", r4(0x1p32f), 0, {}},
        {"R4 -2^63", r4(-0x1p63f), 0, {}},
        {"R4 2^63", r4(0x1p63f), std::nullopt, fpo},
        {"R4 +inf", r4(kInfF), std::nullopt, fpo},
        {"R4 -inf", r4(-kInfF), std::nullopt, fpo},
        {"R4 quiet NaN", r4(std::numeric_limits<float>::quiet_NaN()), std::nullopt, fpo},
        {"R4 signalling NaN", r4(std::numeric_limits<float>::signaling_NaN()), std::nullopt, fpo},
        // Doubles, including values near the 64-bit limits and tiny ones.
        {"R8 2.5", r8(2.5), 2, {}},
        {"R8 -3.5", r8(-3.5), -4, {}},
        {"R8 -0.5", r8(-0.5), 0, {}},
        {"R8 just below one half", r8(0.49999999999999994), 0, {}},
        {"R8 just above one half", r8(0.5000000000000001), 1, {}},
        {"R8 subnormal", r8(std::numeric_limits<double>::denorm_min()), 0, {}},
        {"R8 2^32 - 1.5", r8(4294967294.5), -2, {}},
        {"R8 2^32 - 0.5", r8(4294967295.5), 0, {}},
        {"R8 below 2^63", r8(0x1p63 - 1024.0), -1024, {}},
        {"R8 -2^63", r8(-0x1p63), 0, {}},
        {"R8 2^63", r8(0x1p63), std::nullopt, fpo},
        {"R8 below -2^63", r8(-0x1p63 - 2048.0), std::nullopt, fpo},
        {"R8 2^64", r8(0x1p64), std::nullopt, fpo},
        {"R8 -2^64", r8(-0x1p64), std::nullopt, fpo},
        {"R8 1e300", r8(1e300), std::nullopt, fpo},
        {"R8 -inf", r8(-kInf), std::nullopt, fpo},
        {"R8 NaN", r8(std::nan("")), std::nullopt, fpo},
        // Currency: value / 10000, ties to even, exact over the whole range.
        {"CY 2.5", cy(25000), 2, {}},
        {"CY 3.5", cy(35000), 4, {}},
        {"CY -2.5", cy(-25000), -2, {}},
        {"CY -1.5", cy(-15000), -2, {}},
        {"CY 0.5", cy(5000), 0, {}},
        {"CY 1.4999", cy(14999), 1, {}},
        {"CY 2.5001", cy(25001), 3, {}},
        {"CY -0.5001", cy(-5001), -1, {}},
        {"CY max", cy(std::numeric_limits<std::int64_t>::max()), 1566804070, {}},
        {"CY min", cy(std::numeric_limits<std::int64_t>::min()), -1566804070, {}},
        // Everything else goes through the variant conversion.
        {"EMPTY", variantOf(VT_EMPTY), 0, {}},
        {"BOOL true", boolean(true), -1, {}},
        {"NULL", variantOf(VT_NULL), std::nullopt, ivt},
        {"I4 by reference", byReference, std::nullopt, ivt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // c.message is an empty view on the success cases, where expectOutcome never uses it.
        expectOutcome([&] { return text::integerFromValue(c.value); }, c.expected, c.message);
    }
}

// The real environment traps invalid operations and may round otherwise than to nearest; the
// conversion must neither raise a flag nor follow the mode.
TEST(ValueToInteger, IgnoresTheRoundingModeAndRaisesNoFlags) {
    // The mode is restored inside the loop before the flags are checked and again after it, so
    // later tests run in the original mode even when a mode cannot be set.
    const int savedMode = std::fegetround();
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        SCOPED_TRACE(mode);
        if (std::fesetround(mode) != 0) {
            ADD_FAILURE() << "rounding mode not available";
            continue;
        }
        // Flags are cleared after the mode changes so that only what the conversions raise is
        // counted; the expected results are the ties-to-even ones in every mode, so -2.5 gives -2
        // even when rounding upward.
        std::feclearexcept(FE_ALL_EXCEPT);
        EXPECT_EQ(text::integerFromValue(r8(2.5)), 2);
        EXPECT_EQ(text::integerFromValue(r8(-2.5)), -2);
        EXPECT_EQ(text::integerFromValue(r8(2.4)), 2);
        EXPECT_EQ(text::integerFromValue(r4(-3.5f)), -4);
        EXPECT_EQ(text::integerFromValue(r8(-0.7)), -1);
        EXPECT_THROW(text::integerFromValue(r8(std::nan(""))), text::Failure);
        EXPECT_THROW(text::integerFromValue(r4(std::numeric_limits<float>::signaling_NaN())),
                     text::Failure);
        // 1e19 lies above 2^63, about 9.22e18, so it fails, and that failure too must leave no
        // flag raised.
        EXPECT_THROW(text::integerFromValue(r8(1e19)), text::Failure);
        const int raised = std::fetestexcept(FE_ALL_EXCEPT);
        std::fesetround(savedMode);
        EXPECT_EQ(raised, 0);
    }
    std::fesetround(savedMode);
}

TEST(Display, WritesPlainDecimalDigits) {
    struct Case {
        std::int32_t value;
        std::u16string_view asInteger;
        std::u16string_view asUnsigned;
    };
    // unsignedToText shows the same 32 bits read as unsigned: -1 shows as 4294967295, -56 as 2^32
    // - 56 = 4294967240, and kMin as 2147483648.
    const Case cases[] = {
        {0, u"0", u"0"},
        {7, u"7", u"7"},
        {1000000, u"1000000", u"1000000"},
        {-1, u"-1", u"4294967295"},
        {-56, u"-56", u"4294967240"},
        {kMax, u"2147483647", u"2147483647"},
        {kMin, u"-2147483648", u"2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(text::integerToText(c.value), c.asInteger);
        EXPECT_EQ(text::unsignedToText(c.value), c.asUnsigned);
    }
    // A VT_R4 of -1 reads back as the unsigned display shows it.
    EXPECT_EQ(text::unsignedToText(text::integerFromValue(r4(-1.0f))), u"4294967295");
}

} // namespace
