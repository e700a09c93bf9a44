/*
 * Turns a GUID written in registry text form into a GUID value at compile time. guid checks the
 * braces and dashes at fixed positions, then hexField reads each group of digits through hexDigit,
 * most significant first. guid is consteval, so a malformed string or a bad digit reaches a throw
 * during constant evaluation and stops the build.
 */
#pragma once
// Identifiers written in the registry form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.

#include "com/Types.h"

#include <string>
#include <string_view>

namespace com {

namespace detail {
constexpr int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw "not a hexadecimal digit"; // only reachable in a constant expression: a compile error
}
// Builds the value left to right, one digit per step: for "1A" it gives 0*16+1 = 1, then 1*16+10 =
// 26; eight digits fill 32 bits.
constexpr std::uint32_t hexField(std::string_view s, std::size_t at, std::size_t digits) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < digits; ++i)
        v = v * 16 + static_cast<std::uint32_t>(hexDigit(s[at + i]));
    return v;
}
} // namespace detail

// Reads "{0FF16D7A-51D7-45F7-80F2-B97DB91563C0}" at compile time.
consteval GUID guid(std::string_view s) {
    if (s.size() != 38 || s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' ||
        s[24] != '-' || s[37] != '}')
        throw "malformed GUID";
    GUID g{};
    g.Data1 = detail::hexField(s, 1, 8);
    g.Data2 = static_cast<std::uint16_t>(detail::hexField(s, 10, 4));
    g.Data3 = static_cast<std::uint16_t>(detail::hexField(s, 15, 4));
    // Data4 takes the last two groups as eight bytes of two digits each; position 24 is a dash, so
    // the second group starts at 25.
    const std::size_t at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<std::uint8_t>(detail::hexField(s, at[i], 2));
    return g;
}

std::string toString(const GUID& g);

} // namespace com
