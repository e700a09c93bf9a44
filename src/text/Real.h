#pragma once
// Conversions between field texts, singles and driver values for real numbers. The decimal
// separator is passed in; nothing else is read from outside.

#include "com/Automation.h"
#include "text/Extended.h"
#include "text/Messages.h"

#include <string>
#include <string_view>

namespace text {

inline constexpr std::u16string_view kFloatingPointOverflow = u"Floating point overflow";

// The message names the text exactly as read, blanks and all.
std::u16string notAValidReal(std::u16string_view text);

// [blanks][sign][digits][separator digits][E[sign]digits][blanks], computed in extended
// precision. Throws Failure(notAValidReal(text)) for any other text or an extended overflow.
Extended realFromText(std::u16string_view text, char16_t separator);

// The nearest single, ties to even; underflow gives a subnormal or a signed zero.
// Throws Failure(kFloatingPointOverflow) from 2^128 - 2^103 in magnitude up.
float singleRounding(Extended value);

// Throws Failure(kInvalidFloatingPointOperation) for a signalling not-a-number and
// Failure(kInvalidVariantTypeConversion) for a kind the variant conversion refuses.
Extended realFromValue(const VARIANT& value);

// General format with 15 significant digits: "0.100000001490116", "9.99999974737875E-5".
std::u16string realToText(Extended value, char16_t separator);

} // namespace text
