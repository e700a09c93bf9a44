#pragma once
// Conversions between field texts, module field widths and driver values for whole numbers.
// None of them keeps state or reads the locale.

#include "com/Automation.h"
#include "text/Messages.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// The message names the text exactly as read, blanks and all.
inline std::u16string notAValidInteger(std::u16string_view text) {
    std::u16string message = u"'";
    message += text;
    message += u"' is not a valid integer value";
    return message;
}

// Decimal with optional sign, or a "$", "x", "X", "0x", "0X" prefixed 32-bit pattern; only
// leading spaces are skipped. Throws Failure(notAValidInteger(text)).
std::int32_t integerFromText(std::u16string_view text);

// Keep the low bits without a range check.
std::uint8_t byteNarrowing(std::int32_t value);
std::uint16_t wordNarrowing(std::int32_t value);
std::array<std::uint8_t, 2> split16(std::int32_t value); // low byte first
std::int8_t signedByteNarrowing(std::int32_t value);

// Throws Failure(kInvalidFloatingPointOperation) for a real without a 64-bit integer form and
// Failure(kInvalidVariantTypeConversion) for a kind the variant conversion refuses.
std::int32_t integerFromValue(const VARIANT& value);

std::u16string integerToText(std::int32_t value);
std::u16string unsignedToText(std::int32_t value); // the 32 bits read as unsigned

} // namespace text
