#pragma once
// JSON as vordctl prints it for programs.

#include <string>
#include <string_view>

namespace vordctl {

// `text` (UTF-8) as a JSON string, quotes included.
std::string jsonString(std::string_view text);

} // namespace vordctl
