#pragma once
// Fixed failure messages shared by the integer and real rules, so handlers and tests can name
// them without spelling them out again.

#include <string_view>

namespace text {

inline constexpr std::u16string_view kInvalidFloatingPointOperation =
    u"Invalid floating point operation";
inline constexpr std::u16string_view kInvalidVariantTypeConversion =
    u"Invalid variant type conversion";

} // namespace text
