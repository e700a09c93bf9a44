#pragma once
// JSON as the programs print it for other programs.

#include <string>
#include <string_view>

namespace text {

// `text` (UTF-8) as a JSON string, quotes included.
std::string jsonString(std::string_view text);

} // namespace text
