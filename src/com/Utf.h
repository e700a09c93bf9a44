#pragma once
// UTF-16 (automation strings) to UTF-8 (system text) and back, character for character.

#include <string>
#include <string_view>

namespace com {

// A lone surrogate, which no character is, becomes U+FFFD.
std::string utf8FromUtf16(std::u16string_view text);

// A byte sequence that is no UTF-8 character becomes U+FFFD, one for each byte.
std::u16string utf16FromUtf8(std::string_view text);

} // namespace com
