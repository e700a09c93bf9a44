#include "text/Utf8.h"

#include "com/Utf.h"

namespace text {

std::optional<std::u16string> fromUtf8(std::string_view bytes) {
    std::u16string text = com::utf16FromUtf8(bytes);
    // Only UTF-8 comes back unchanged: each faulty byte would have become U+FFFD.
    if (com::utf8FromUtf16(text) != bytes)
        return std::nullopt;
    return text;
}

std::string toUtf8(std::u16string_view text) {
    return com::utf8FromUtf16(text);
}

} // namespace text
