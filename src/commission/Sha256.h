#pragma once
// SHA-256 as the commissioning record is sealed with it.

#include <string>
#include <string_view>

namespace commission {

// The digest of `bytes`, 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

} // namespace commission
