#pragma once
// A decimal number that is the whole of a text, as connection texts and command lines give it.

#include <charconv>
#include <optional>
#include <string_view>

namespace text {

// Nothing unless `text` is digits, with a minus sign before them at most, for a value from
// `lowest` to `highest`.
inline std::optional<long> boundedNumber(std::string_view text, long lowest, long highest) {
    long value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

} // namespace text
