#pragma once
// Text from files and command lines, which must be UTF-8, to the UTF-16 the rules and the driver
// take, and back.

#include <optional>
#include <string>
#include <string_view>

namespace text {

// Nothing for bytes that are not UTF-8.
std::optional<std::u16string> fromUtf8(std::string_view bytes);

std::string toUtf8(std::u16string_view text);

} // namespace text
