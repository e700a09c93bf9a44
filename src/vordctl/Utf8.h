#pragma once
// UTF-8, as files and command lines carry text, to the UTF-16 that the rules and the driver take.

#include <optional>
#include <string>
#include <string_view>

namespace vordctl {

// Nothing for bytes that are not UTF-8 (overlong forms, surrogates and values beyond U+10FFFF
// included).
std::optional<std::u16string> fromUtf8(std::string_view bytes);

// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view text);

} // namespace vordctl
