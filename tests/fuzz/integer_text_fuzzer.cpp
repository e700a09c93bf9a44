// The integer text rule: any text gives a value or the rule's own failure, and the value is the
// one the text's digits spell; every integer's display reads back to that integer.

#include "FuzzInput.h"
#include "text/Failure.h"
#include "text/Integer.h"

#include <charconv>
#include <optional>

namespace {

// The value a text spells under the rule, worked out another way: std::from_chars on the
// digits, 64 bits wide, so a too-long number shows up as out of range instead of wrapping.
std::optional<std::int32_t> spelled(std::u16string_view text) {
    std::string plain;
    for (char16_t c : text) {
        if (c > 0x7F)
            return std::nullopt;
        plain += static_cast<char>(c);
    }
    std::string_view rest = plain;
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    int base = 10;
    for (std::string_view prefix : {"$", "0x", "0X", "x", "X"}) {
        if (rest.substr(0, prefix.size()) == prefix) {
            rest.remove_prefix(prefix.size());
            base = 16;
            break;
        }
    }
    bool negative = false;
    if (base == 10 && !rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty() || rest.front() == '+' || rest.front() == '-')
        return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(rest.data(), rest.data() + rest.size(), magnitude, base);
    if (error != std::errc{} || end != rest.data() + rest.size())
        return std::nullopt;
    if (base == 16)
        return magnitude > 0xFFFFFFFFu ? std::nullopt
                                       : std::optional(static_cast<std::int32_t>(magnitude));
    if (magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu))
        return std::nullopt;
    return static_cast<std::int32_t>(negative ? 0 - magnitude : magnitude);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const auto value = input.number<std::int32_t>();
    const std::u16string shown = text::integerToText(value);
    fuzz::require(text::integerFromText(shown) == value, "an integer's display reads back to it",
                  fuzz::printable(shown));
    const std::u16string unsignedShown = text::unsignedToText(value);
    std::uint32_t bits = 0;
    const std::string plain = fuzz::printable(unsignedShown);
    std::from_chars(plain.data(), plain.data() + plain.size(), bits);
    fuzz::require(bits == static_cast<std::uint32_t>(value), "the unsigned display is the 32 bits",
                  plain);

    const std::u16string typed = input.text();
    const auto expected = spelled(typed);
    try {
        const std::int32_t read = text::integerFromText(typed);
        fuzz::require(expected == read, "a read value is the one its digits spell",
                      fuzz::printable(typed));
    } catch (const text::Failure& failure) {
        fuzz::require(failure.message() == text::notAValidInteger(typed),
                      "a refusal is the rule's own message", fuzz::printable(failure.message()));
        fuzz::require(!expected, "a text that spells an integer is read", fuzz::printable(typed));
    }
    return 0;
}
