#pragma once
// What the fuzz targets share: reading the fuzzer's bytes as texts and numbers, and stopping
// with a finding when an invariant does not hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

// A broken invariant is a finding: libFuzzer keeps the input that led here.
[[noreturn]] inline void fail(const char* invariant, const std::string& detail = {}) {
    std::fprintf(stderr, "invariant broken: %s%s%s\n", invariant, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::abort();
}

inline void require(bool holds, const char* invariant, const std::string& detail = {}) {
    if (!holds)
        fail(invariant, detail);
}

// The bytes as they come, and the next ones on demand; a short input reads zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    template <class Number> Number number() {
        unsigned char bytes[sizeof(Number)] = {};
        for (auto& b : bytes)
            b = byte();
        Number value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    // The rest as a UTF-16 text: a byte below 0xF0 is that code unit, 0xF0 and up takes the next
    // two bytes as any code unit, so the common characters cost one byte each.
    std::u16string text() {
        std::u16string out;
        while (!empty()) {
            const std::uint8_t b = byte();
            if (b < 0xF0) {
                out += static_cast<char16_t>(b);
            } else {
                const unsigned high = byte();
                out += static_cast<char16_t>((high << 8) | byte());
            }
        }
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Whether a reader's problem is "NAME: reason" or "NAME:LINE: reason" with LINE one of the lines
// of `content`: a message that points the reader to the file and a place that exists.
inline bool namesFileAndLine(std::string_view problem, std::string_view name,
                             std::string_view content) {
    if (!problem.starts_with(name) || problem.substr(name.size(), 1) != ":")
        return false;
    const std::string_view rest = problem.substr(name.size() + 1);
    if (rest.starts_with(" "))
        return rest.size() > 1;
    std::size_t digits = 0;
    long line = 0;
    while (digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9')
        line = line * 10 + (rest[digits++] - '0');
    const long lines = 1 + std::count(content.begin(), content.end(), '\n');
    return digits > 0 && rest.substr(digits).starts_with(": ") && rest.size() > digits + 2 &&
           line >= 1 && line <= lines;
}

// For the findings' messages: the text with every unit that is not printable ASCII as \uXXXX.
inline std::string printable(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c >= 0x20 && c < 0x7F && c != u'\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out;
}

// For the findings' messages: bytes in hexadecimal, a blank after each.
inline std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char two[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X ", b);
        out += two;
    }
    return out;
}

} // namespace fuzz
