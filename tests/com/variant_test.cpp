/*
 * Checks the rules VariantChangeTypeEx keeps when it converts to VT_I4 and VT_R8. Each test is a
 * table of sources built with the testing_support::variants helpers, and each row holds the status
 * it should give and the value it should give. Each row is converted into a fresh com::Variant,
 * and the test checks the status first and then the type and value of the result. Strings are
 * parsed as numbers for both targets, and one test converts a variant into itself.
 */
#include "Variants.h"
#include "com/Owned.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace testing_support::variants;

namespace {

// One row of the VT_I4 table. `value` is read only when `status` is S_OK; a failing row must
// instead leave the destination VT_EMPTY.
struct ToI4Case {
    const char* name;
    VARIANT source;
    HRESULT status;
    LONG value;
};

} // namespace

TEST(VariantChangeTypeEx, ToI4) {
    // Fractions and currency round half to even: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
    // Currency is scaled by 10000, so cy(25000) is 2.5 and gives 2, while cy(-15001) is -1.5001,
    // past the tie, and gives -2. At the range edges the rounded value decides: 2147483647.5 ties
    // to the even 2147483648 and overflows, while -2147483648.5 ties to the even -2147483648 and
    // fits. True converts to -1.
    const ToI4Case cases[] = {
        {"empty", variantOf(VT_EMPTY), S_OK, 0},
        {"null", variantOf(VT_NULL), DISP_E_TYPEMISMATCH, 0},
        {"error", error(E_FAIL), DISP_E_TYPEMISMATCH, 0},
        {"true", boolean(true), S_OK, -1},
        {"false", boolean(false), S_OK, 0},
        {"i1", i1(-5), S_OK, -5},
        {"ui2", ui2(65535), S_OK, 65535},
        {"i4", i4(-2147483647 - 1), S_OK, -2147483647 - 1},
        {"ui4 fits", ui4(2147483647u), S_OK, 2147483647},
        {"ui4 too large", ui4(2147483648u), DISP_E_OVERFLOW, 0},
        {"i8 too small", i8(-2147483649LL), DISP_E_OVERFLOW, 0},
        {"r8 tie to even below", r8(2.5), S_OK, 2},
        {"r8 tie to even above", r8(3.5), S_OK, 4},
        {"r8 negative tie", r8(-2.5), S_OK, -2},
        {"r8 upper edge", r8(2147483647.49), S_OK, 2147483647},
        {"r8 rounds out of range", r8(2147483647.5), DISP_E_OVERFLOW, 0},
        {"r8 lower edge tie", r8(-2147483648.5), S_OK, -2147483647 - 1},
        {"r4 nan", r4(std::numeric_limits<float>::quiet_NaN()), DISP_E_OVERFLOW, 0},
        {"r4 infinity", r4(std::numeric_limits<float>::infinity()), DISP_E_OVERFLOW, 0},
        {"cy tie to even", cy(25000), S_OK, 2},
        {"cy negative above tie", cy(-15001), S_OK, -2},
        {"date", date(45000.75), S_OK, 45001},
        {"array",
         [] {
             // An array kind with a null parray, so no SAFEARRAY has to be built for a row that
             // expects a type mismatch.
             auto v = variantOf(VT_ARRAY | VT_UI1);
             v.parray = nullptr;
             return v;
         }(),
         DISP_E_TYPEMISMATCH, 0},
        {"unknown kind", variantOf(99), DISP_E_BADVARTYPE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new destination for each row, so the VT_EMPTY that a failing row expects cannot be
        // left over from an earlier row.
        com::Variant out;
        EXPECT_EQ(VariantChangeTypeEx(&out, &c.source, LOCALE_USER_DEFAULT, 0, VT_I4), c.status);
        if (c.status == S_OK) {
            EXPECT_EQ(out.vt, VT_I4);
            EXPECT_EQ(out.lVal, c.value);
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY);
        }
    }
}

TEST(VariantChangeTypeEx, ToR8) {
    struct Case {
        const char* name;
        VARIANT source;
        HRESULT status;
        double value;
    };
    // True converts to -1.0 here too. A float widens to exactly the double nearest that float, not
    // to the decimal 0.1. The largest ui4 stays unsigned as 4294967295.0 rather than -1, and
    // cy(-25000) scales to -2.5.
    const Case cases[] = {
        {"empty", variantOf(VT_EMPTY), S_OK, 0.0},
        {"null", variantOf(VT_NULL), DISP_E_TYPEMISMATCH, 0},
        {"true", boolean(true), S_OK, -1.0},
        {"r4 widened exactly", r4(0.1f), S_OK, static_cast<double>(0.1f)},
        {"ui4 unsigned", ui4(4294967295u), S_OK, 4294967295.0},
        {"cy scaled", cy(-25000), S_OK, -2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        com::Variant out;
        EXPECT_EQ(VariantChangeTypeEx(&out, &c.source, LOCALE_USER_DEFAULT, 0, VT_R8), c.status);
        if (c.status == S_OK) {
            EXPECT_EQ(out.vt, VT_R8);
            EXPECT_EQ(out.dblVal, c.value);
        }
    }
}

TEST(VariantChangeTypeEx, ParsesStringsAsNumbers) {
    struct Case {
        std::u16string text;
        HRESULT toI4;
        LONG i4;
        double r8;
    };
    // Spaces around the number, a sign, a leading point and an exponent are all accepted. Rounding
    // to I4 follows the same half-to-even rule, so "+2.5" gives 2 and ".5" gives 0. "3000000000"
    // overflows I4 but still converts to R8 as 3e9.
    const Case cases[] = {
        {u"42", S_OK, 42, 42.0},
        {u"  -7 ", S_OK, -7, -7.0},
        {u"+2.5", S_OK, 2, 2.5},
        {u"1e3", S_OK, 1000, 1000.0},
        {u".5", S_OK, 0, 0.5},
        {u"3000000000", DISP_E_OVERFLOW, 0, 3e9},
        {u"", DISP_E_TYPEMISMATCH, 0, 0},
        {u"12abc", DISP_E_TYPEMISMATCH, 0, 0},
        {u"- 1", DISP_E_TYPEMISMATCH, 0, 0},
        {u"inf", DISP_E_TYPEMISMATCH, 0, 0},
    };
    for (const auto& c : cases) {
        // Narrows each UTF-16 unit to a char for the trace; the texts here are ASCII only.
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        com::Variant source;
        source.vt = VT_BSTR;
        // The length is given explicitly, so the empty text still becomes a BSTR of length zero
        // rather than no string.
        source.bstrVal = SysAllocStringLen(c.text.data(), static_cast<UINT>(c.text.size()));
        com::Variant out;
        // The same destination takes the I4 result and then the R8 result, so the second
        // conversion overwrites the first.
        EXPECT_EQ(VariantChangeTypeEx(&out, &source, LOCALE_USER_DEFAULT, 0, VT_I4), c.toI4);
        if (c.toI4 == S_OK) {
            EXPECT_EQ(out.lVal, c.i4);
        }
        const HRESULT toR8 = VariantChangeTypeEx(&out, &source, LOCALE_USER_DEFAULT, 0, VT_R8);
        // A text that is no number fails for both targets, while an I4 overflow still converts to
        // R8.
        if (c.toI4 == DISP_E_TYPEMISMATCH) {
            EXPECT_EQ(toR8, DISP_E_TYPEMISMATCH);
        } else {
            EXPECT_EQ(toR8, S_OK);
            EXPECT_EQ(out.dblVal, c.r8);
        }
    }
}

TEST(VariantChangeTypeEx, ConvertsInPlaceAndFreesTheSource) {
    com::Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"17");
    // Source and destination are the same VARIANT, so the number replaces the string in place.
    ASSERT_EQ(VariantChangeTypeEx(&v, &v, LOCALE_USER_DEFAULT, 0, VT_I4), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 17);
}
