/*
 * Tests conversions between text and reals: realToText's display rule, realFromText's reading rule
 * followed by singleRounding to a single, scaling by powers of ten and its tables, conversion from
 * VARIANT values, and the locale's separator. Singles travel as 32-bit patterns through single and
 * bits, so each expectation names exact bits. singleFromText folds either a result or a Failure's
 * message into one comparable string. The fixture sets up the floating-point environment before
 * each test, and one test checks that failed conversions leave it unchanged.
 */
#include "FailureOf.h"
#include "Variants.h"
#include "com/Utf.h"
#include "text/DecimalSeparator.h"
#include "text/Failure.h"
#include "text/FloatingPoint.h"
#include "text/PowersOfTen.h"
#include "text/Real.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

using text::Extended;

namespace {

// Reinterprets a 32-bit pattern as a float without any conversion, so a case can name subnormals,
// signed zeros and not-a-numbers exactly.
float single(std::uint32_t bits) {
    return std::bit_cast<float>(bits);
}
std::uint32_t bits(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

// Widens each byte to one char16_t, which is right only for the ASCII text these tests type.
std::u16string u16(const std::string& s) {
    return {s.begin(), s.end()};
}

// The single a text gives, or the failure's message.
std::string singleFromText(const std::string& text, char16_t separator = u'.') {
    // "%08X" writes eight upper-case hex digits plus the terminator, which fits in 16 characters;
    // the hex stays empty if the conversion fails.
    char hex[16] = "";
    const auto failure = testing_support::failureOf([&] {
        std::snprintf(hex, sizeof hex, "%08X",
                      bits(text::singleRounding(text::realFromText(u16(text), separator))));
    });
    // A failure yields its message converted to UTF-8; otherwise the pattern's hex digits, so
    // expected results and expected errors compare the same way.
    return failure ? com::utf8FromUtf16(*failure) : hex;
}

class RealRules : public ::testing::Test {
protected:
    // Runs before every test, so each case starts from the environment the conversions expect.
    void SetUp() override { text::initFloatingPointEnvironment(); }
};

} // namespace

// The cases show at most 15 significant digits, plain notation from 1E-4 up to just below 1E15 and
// E notation outside that range, "0" for both zeros, and INF, -INF and NAN for the rest.
TEST_F(RealRules, DisplayRuleExamples) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x3DCCCCCD, "0.100000001490116"},
        {0x3FC00000, "1.5"},
        {0xC0200000, "-2.5"},
        {0x42C80000, "100"},
        {0x42F6E979, "123.456001281738"},
        {0x3A83126F, "0.00100000004749745"},
        {0x38D1B717, "9.99999974737875E-5"},
        {0x38D1B718, "0.000100000004749745"},
        {0x58635FA9, "999999986991104"},
        {0x58635FAA, "1.00000005409997E15"},
        {0x5A0E1BCA, "1.00000002725642E16"},
        {0x60AD78EC, "1.00000002004088E20"},
        {0x7F7FFFFF, "3.40282346638529E38"},
        {0x00000001, "1.40129846432482E-45"},
        {0x80000000, "0"},
        {0x00000000, "0"},
        {0x7F800000, "INF"},
        {0xFF800000, "-INF"},
        {0x7FC00000, "NAN"},
        {0xFFC00000, "NAN"},
        {0x6042713B, "5.60441791476495E19"}, // rounded to 18 raw digits, then to 15
    };
    for (const auto& [pattern, shown] : cases) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(com::utf8FromUtf16(text::realToText(single(pattern), u'.')), shown);
        // Only the decimal separator changes with the locale; E notation and the letters have no
        // full stop to replace.
        std::string withComma = shown;
        if (const auto dot = withComma.find('.'); dot != std::string::npos)
            withComma[dot] = ',';
        EXPECT_EQ(com::utf8FromUtf16(text::realToText(single(pattern), u',')), withComma);
    }
}

// The cases show that spaces around the number are allowed but a tab is not, that an exponent mark
// with no digits counts as exponent zero, and that a lone separator reads as a zero that keeps its
// sign.
TEST_F(RealRules, TextRuleAndSingleRounding) {
    const std::pair<const char*, const char*> cases[] = {
        // single rounding
        {"0.1", "3DCCCCCD"},
        {"16777217", "4B800000"}, // 2^24 + 1: ties to even
        {"16777219", "4B800002"}, // 2^24 + 3 gives 2^24 + 4
        {"3.4028235E38", "7F7FFFFF"},
        {"3.4028236E38", "Floating point overflow"},
        {"1E39", "Floating point overflow"},
        {"1E-45", "00000001"},
        {"1E-50", "00000000"},
        {"-1E-50", "80000000"},
        // the text rule
        {"1.5", "3FC00000"},
        {" 1.5 ", "3FC00000"},
        {"1.", "3F800000"},
        {".5", "3F000000"},
        {"+.5", "3F000000"},
        {"1E", "3F800000"},
        {"1E+", "3F800000"},
        {"1e-3", "3A83126F"},
        {"0001.2500e0002", "42FA0000"},
        {".", "00000000"},
        {"-.", "80000000"},
        {"-0", "80000000"},
        {"1E499", "Floating point overflow"}, // read in full, beyond a single
        {"0.0000000000000000000000000000000000000000000000000000001E55", "3F800000"},
        {"1E-5000", "00000000"},
        {"1E5000", "'1E5000' is not a valid floating point value"}, // a digit after 500
        {"1E4999", "'1E4999' is not a valid floating point value"}, // beyond the extended range
        {"", "'' is not a valid floating point value"},
        {"  ", "'  ' is not a valid floating point value"},
        {"E5", "'E5' is not a valid floating point value"},
        {"-", "'-' is not a valid floating point value"},
        {"1,5", "'1,5' is not a valid floating point value"},
        {"1.5.", "'1.5.' is not a valid floating point value"},
        {"1 000", "'1 000' is not a valid floating point value"},
        {"$10", "'$10' is not a valid floating point value"},
        {"INF", "'INF' is not a valid floating point value"},
        {"NAN", "'NAN' is not a valid floating point value"},
        {"--1", "'--1' is not a valid floating point value"},
        {"\t1", "'\t1' is not a valid floating point value"},
    };
    for (const auto& [typed, result] : cases) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(singleFromText(typed), result);
    }
}

TEST_F(RealRules, ExponentsBelowTheLastTableGiveZeroOrASubnormal) {
    // One hundred thousand nines make an exponent far beyond any table and beyond the range of a
    // 64-bit integer.
    const std::string longDigits(100000, '9');
    const std::pair<std::string, std::string> cases[] = {
        {"0E-100000", "00000000"},
        {"1E-20000", "00000000"},
        {"-1E-20000", "80000000"},
        {"1E-" + longDigits, "00000000"},
        {"-0E-" + longDigits, "80000000"},
        {"1E-" + std::string(100000, '0') + "1", "3DCCCCCD"}, // every digit is read
        {"1E-" + longDigits + "x", "'1E-" + longDigits + "x' is not a valid floating point value"},
    };
    for (const auto& [typed, result] : cases) {
        // Only the first 40 characters go into the trace, so a failure does not print a hundred
        // thousand digits.
        SCOPED_TRACE(typed.substr(0, 40));
        EXPECT_EQ(singleFromText(typed), result);
    }
    // In extended precision too they agree with an exponent inside the tables.
    for (const char16_t* typed : {u"0E-100000", u"1E-20000", u"1E-4966"}) {
        const Extended value = text::realFromText(typed, u'.');
        EXPECT_EQ(value, 0.0L) << com::utf8FromUtf16(typed);
        // Huge negative exponents must give positive zero, not negative zero, just as an exponent
        // inside the tables does.
        EXPECT_FALSE(std::signbit(value)) << com::utf8FromUtf16(typed);
    }
    EXPECT_EQ(text::realFromText(u"1E-5000", u'.'), 0.0L);
    // 1E-4940 must come back as a nonzero subnormal rather than being flushed to zero.
    const Extended subnormal = text::realFromText(u"1E-4940", u'.');
    EXPECT_GT(subnormal, 0.0L);
    EXPECT_LT(subnormal, std::numeric_limits<Extended>::min());
}

TEST(PowersOfTen, PowersBeyondTheLastTableApplyItsLargestEntryAsOftenAsNeeded) {
    // 10^4900 × 10^-5900 needs 10^4608 and then 10^1024 beyond the table's 10^4608.
    const Extended big = std::strtold("1e4900", nullptr);
    const Extended scaled = text::scaleByPowerOfTen(big, -5900);
    // The result is compared as a ratio with 1e-1000 from strtold, within 1e-15.
    EXPECT_NEAR(scaled / std::strtold("1e-1000", nullptr), 1.0L, 1e-15L);
    EXPECT_EQ(text::scaleByPowerOfTen(1, -100000), 0.0L);
    // Zero times any power stays zero, even with an exponent of minus two to the 62nd.
    EXPECT_EQ(text::scaleByPowerOfTen(0, -(std::int64_t{1} << 62)), 0.0L);
    // Scaling must keep the sign of negative zero.
    EXPECT_TRUE(std::signbit(text::scaleByPowerOfTen(-0.0L, -100000)));
    std::fenv_t saved;
    // Saves the environment and clears the flags so that the overflow expected next leaves no flag
    // behind; fesetenv then restores the saved state.
    std::feholdexcept(&saved);
    EXPECT_TRUE(std::isinf(text::scaleByPowerOfTen(1, std::int64_t{1} << 62)));
    // Zero scaled up by a huge power stays zero and does not become a not-a-number.
    EXPECT_EQ(text::scaleByPowerOfTen(0, std::int64_t{1} << 62), 0.0L);
    std::fesetenv(&saved);
}

TEST_F(RealRules, CommaAsSeparatorSwapsTheRolesOfCommaAndFullStop) {
    EXPECT_EQ(singleFromText("1,5", u','), "3FC00000");
    EXPECT_EQ(singleFromText(",", u','), "00000000");
    EXPECT_EQ(singleFromText("-,", u','), "80000000");
    // With comma as the separator the full stop is an ordinary invalid character, just as the
    // comma is with a full stop.
    EXPECT_EQ(singleFromText("1.5", u','), "'1.5' is not a valid floating point value");
    EXPECT_EQ(singleFromText("1,5,", u','), "'1,5,' is not a valid floating point value");
}

TEST_F(RealRules, FailuresLeaveTheEnvironmentAsItWas) {
    // Clears the flags first, so any flag seen afterwards can only come from the two failing
    // calls.
    std::feclearexcept(FE_ALL_EXCEPT);
    // The out-of-range exponent fails inside realFromText, while 1E39 reads and fails only when
    // rounded to a single.
    EXPECT_THROW(text::realFromText(u"1E4999", u'.'), text::Failure);
    EXPECT_THROW(text::singleRounding(text::realFromText(u"1E39", u'.')), text::Failure);
    EXPECT_EQ(std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO), 0);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    // A plain conversion still gives the right bits afterwards.
    EXPECT_EQ(singleFromText("2.5"), "40200000");
}

TEST_F(RealRules, ValueToReal) {
    using namespace testing_support::variants;
    EXPECT_EQ(text::realFromValue(r4(0.1f)), static_cast<Extended>(0.1f));
    EXPECT_EQ(text::realFromValue(r8(-2.5)), -2.5L);
    EXPECT_EQ(text::realFromValue(date(0.25)), 0.25L);
    // A currency value counts ten-thousandths, so 15 becomes 0.0015.
    EXPECT_EQ(text::realFromValue(cy(15)), 15.0L / 10000);
    EXPECT_EQ(text::realFromValue(ui4(4294967295u)), 4294967295.0L);
    // This value needs 63 significant bits, so the equality holds only if Extended keeps them all.
    EXPECT_EQ(text::realFromValue(i8(-(1LL << 62) - 1)), -static_cast<Extended>(1LL << 62) - 1);
    EXPECT_EQ(text::realFromValue(i1(-3)), -3.0L);
    EXPECT_EQ(text::realFromValue(variantOf(VT_EMPTY)), 0.0L);
    EXPECT_TRUE(std::isinf(text::realFromValue(r4(-std::numeric_limits<float>::infinity()))));
    EXPECT_TRUE(std::isnan(text::realFromValue(r4(single(0x7FC00001)))));

    // Gives the failure's message, or "(converted)" when no failure is thrown, so an unexpected
    // success shows up clearly in the comparison.
    auto failure = [](const VARIANT& v) {
        return com::utf8FromUtf16(
            testing_support::failureOf([&] { text::realFromValue(v); }).value_or(u"(converted)"));
    };
    EXPECT_EQ(failure(r4(single(0x7F800001))), "Invalid floating point operation");
    EXPECT_EQ(failure(r8(std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}))),
              "Invalid floating point operation");
    EXPECT_EQ(failure(variantOf(VT_NULL)), "Invalid variant type conversion");
}

TEST(PowersOfTen, EveryTableEntryIsTheNearestExtended) {
    // glibc's strtold rounds correctly, so it is an independent judge of "nearest".
    const auto& t = text::powerOfTenTables();
    auto nearest = [](int n) { return std::strtold(("1e" + std::to_string(n)).c_str(), nullptr); };
    for (int n = 0; n < 32; ++n)
        EXPECT_EQ(t.units[n], nearest(n)) << n;
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(t.thirtyTwos[j], nearest(32 * j)) << 32 * j;
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(t.fiveTwelves[k], nearest(512 * k)) << 512 * k;
    EXPECT_EQ(t.units[27], 1e27L); // the last exact one
    // 10^19 divided by 10 must be exactly 10^18 once converted to an integer.
    EXPECT_EQ(static_cast<unsigned long long>(t.units[19] / 10), 1'000'000'000'000'000'000ull);
}

TEST_F(RealRules, EverySingleComesBackFromItsText) {
    // A fixed seed makes every run try the same patterns, so any failing pattern can be
    // reproduced.
    std::mt19937 random(20261216);
    std::uniform_int_distribution<std::uint32_t> anyBits;
    auto roundTrip = [](std::uint32_t pattern, char16_t separator) {
        const float f = single(pattern);
        const float back =
            text::singleRounding(text::realFromText(text::realToText(f, separator), separator));
        return bits(back);
    };
    int tried = 0;
    for (int i = 0; i < 200000; ++i) {
        std::uint32_t pattern = anyBits(random);
        if (i % 4 == 0)
            pattern &= 0x807FFFFFu; // subnormals and zeros
        if ((pattern & 0x7F800000u) == 0x7F800000u)
            continue; // infinities and not-a-numbers have no number text
        // Negative zero is shown as "0", which reads back as positive zero.
        const std::uint32_t expected = pattern == 0x80000000u ? 0 : pattern;
        // Odd iterations use comma as the separator and even ones the full stop, so both
        // separators round-trip.
        ASSERT_EQ(roundTrip(pattern, i % 2 ? u',' : u'.'), expected)
            << std::hex << pattern << " "
            << com::utf8FromUtf16(text::realToText(single(pattern), u'.'));
        ++tried;
    }
    // The edges of the range.
    for (std::uint32_t pattern : {0x00000001u, 0x007FFFFFu, 0x00800000u, 0x7F7FFFFFu, 0xFF7FFFFFu,
                                  0x3F800000u, 0x3F7FFFFFu, 0x3F800001u})
        EXPECT_EQ(roundTrip(pattern, u'.'), pattern) << std::hex << pattern;
    // About one pattern in 256 of the unmasked three quarters is skipped, roughly 586 of 200000,
    // so at least 190000 proves the loop really tested patterns.
    EXPECT_GT(tried, 190000);
}

TEST(DecimalSeparator, IsTheLocalesWhenItIsOneCharacter) {
    EXPECT_EQ(text::separatorFromLocale(u","), u',');
    EXPECT_EQ(text::separatorFromLocale(u"."), u'.');
    EXPECT_EQ(text::separatorFromLocale(u"٫"), u'٫');
    // An empty separator or one of more than one character falls back to the full stop.
    EXPECT_EQ(text::separatorFromLocale(u""), u'.');
    EXPECT_EQ(text::separatorFromLocale(u"::"), u'.');
}
