/*
 * Builds VARIANT values for tests: each builder initialises a variant, sets the type tag, and
 * writes the value into the union member that the tag selects.
 */
#pragma once
// Variants of each kind, built by hand, for tests of the rules that take them.

#include "com/Automation.h"

#include <cstdint>

namespace testing_support::variants {

// Only the tag changes after VariantInit, so for kinds with no builder here, such as VT_NULL or a
// by-reference kind, the caller fills in the value.
inline VARIANT variantOf(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

// The member pointer picks the field, and the cast converts x to that field's type.
template <class Member, class Value> VARIANT holding(VARTYPE vt, Member VARIANT::*member, Value x) {
    VARIANT v = variantOf(vt);
    v.*member = static_cast<Member>(x);
    return v;
}

inline VARIANT i1(std::int8_t x) {
    return holding(VT_I1, &VARIANT::cVal, x);
}
inline VARIANT ui1(std::uint8_t x) {
    return holding(VT_UI1, &VARIANT::bVal, x);
}
inline VARIANT i2(std::int16_t x) {
    return holding(VT_I2, &VARIANT::iVal, x);
}
inline VARIANT ui2(std::uint16_t x) {
    return holding(VT_UI2, &VARIANT::uiVal, x);
}
inline VARIANT i4(std::int32_t x) {
    return holding(VT_I4, &VARIANT::lVal, x);
}
inline VARIANT ui4(std::uint32_t x) {
    return holding(VT_UI4, &VARIANT::ulVal, x);
}
inline VARIANT i8(std::int64_t x) {
    return holding(VT_I8, &VARIANT::llVal, x);
}
inline VARIANT r4(float x) {
    return holding(VT_R4, &VARIANT::fltVal, x);
}
inline VARIANT r8(double x) {
    return holding(VT_R8, &VARIANT::dblVal, x);
}
inline VARIANT date(double x) {
    return holding(VT_DATE, &VARIANT::date, x);
}
inline VARIANT error(SCODE x) {
    return holding(VT_ERROR, &VARIANT::scode, x);
}
inline VARIANT boolean(bool x) {
    // VARIANT_TRUE has all bits set, which is why true converts to the integer -1.
    return holding(VT_BOOL, &VARIANT::boolVal, x ? VARIANT_TRUE : VARIANT_FALSE);
}
// Currency is an integer scaled by 10000, so 2.5 is cy(25000).
inline VARIANT cy(std::int64_t scaled) { // the value times 10000
    VARIANT v = variantOf(VT_CY);
    v.cyVal.int64 = scaled;
    return v;
}

} // namespace testing_support::variants
