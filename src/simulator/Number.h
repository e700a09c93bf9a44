#pragma once
// A decimal number on the command line, whole text only.

#include <charconv>
#include <optional>
#include <string_view>

namespace simulator {

inline std::optional<long> boundedNumber(std::string_view text, long lowest, long highest) {
    long value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

} // namespace simulator
