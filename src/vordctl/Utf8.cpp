/*
 * Converts between UTF-8 bytes and UTF-16 text, each direction a single forward pass with no state
 * kept between calls. fromUtf8 decodes strictly and gives up at the first bad sequence. toUtf8
 * never fails: it replaces any lone surrogate with U+FFFD.
 */
#include "vordctl/Utf8.h"


namespace vordctl {

// Reads one sequence per pass. The lead byte gives the length and its share of payload bits, and
// each continuation byte adds six bits. The finished value is checked before it is stored, and any
// failure returns nothing rather than partial text.
std::optional<std::u16string> fromUtf8(std::string_view bytes) {
    std::u16string text;
    // One unit per byte is always enough: no sequence yields more UTF-16 units than it has bytes,
    // and four bytes give only two units.
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        int length = 0;
        char32_t code = 0;
        // `least` is the smallest value a sequence of this length may carry; anything below it is
        // an overlong form and is refused.
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            // A stray continuation byte (10xxxxxx) or a lead byte for five or more bytes lands
            // here.
            return std::nullopt;
        }
        // A sequence cut short by the end of the input is refused rather than read past the end.
        if (i + length > bytes.size())
            return std::nullopt;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            code = (code << 6) | (next & 0x3F);
        }
        // Example: E2 82 AC gives ((0x2 << 6 | 0x02) << 6) | 0x2C = 0x20AC, which is at least
        // 0x800 and not a surrogate, so it is kept as one unit.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return std::nullopt;
        // Values above U+FFFF become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, which
        // gives 0xD800 + 0x3D = 0xD83D, then 0xDC00 + 0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            text += static_cast<char16_t>(0xD800 + (code >> 10));
            text += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            text += static_cast<char16_t>(code);
        }
        i += length;
    }
    return text;
}

// Writes each code point in the shortest form of one to four bytes. A high surrogate followed by a
// low one is joined first, and the join uses up both units.
std::string toUtf8(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        // The pair test needs i + 1 to lie inside the text, so a high surrogate as the last unit
        // falls through to the replacement branch.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            bytes += static_cast<char>(0xC0 | (code >> 6));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes += static_cast<char>(0xE0 | (code >> 12));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (code >> 18));
            bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return bytes;
}

} // namespace vordctl
