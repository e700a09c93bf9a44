/*
 * Writes and reads a module's configuration file and turns its texts into a device image.
 * configurationFileText and configurationJson render a header and one text per field, in the order
 * of device::configurationFields(). parseConfigurationFile reads the text form back into a
 * ConfigurationFile, which holds each field's text and the line it stood on. imageOf packs those
 * texts through device::imageFromTexts and uses the recorded lines to say where a refused text
 * stands. differingFields compares two images field by field, using the offsets and widths from
 * the same field table.
 */
#include "plan/ConfigurationFile.h"

#include "device/ConfigurationText.h"
#include "text/Failure.h"
#include "text/Integer.h"
#include "text/Json.h"
#include "text/Utf8.h"

#include <algorithm>
#include <cstdio>

namespace plan {

namespace {

const auto& fields() {
    return device::configurationFields();
}

// Two uppercase hex digits, so 18 gives "12"; the three-byte buffer holds both digits and the
// terminator.
std::string hexByte(std::uint8_t byte) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

// A header line must stay one line whatever the connection text holds.
std::string oneLine(std::string_view text) {
    std::string line;
    for (char c : text)
        line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    return line;
}

// Carriage returns too: an editor that doubled a CR LF leaves one before the line's end.
std::string_view trimmed(std::string_view text) {
    // For "  a = 1 \r" this gives "a = 1"; a line of blanks only gives an empty view.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string at(const std::string& name, int line) {
    // The message prefix, for example "x3.conf:7: ".
    return name + ":" + std::to_string(line) + ": ";
}

} // namespace

void checkRange(std::int32_t value, device::IntegerRange range) {
    if (value < range.least || value > range.most)
        throw text::Failure(text::integerToText(value) + u" is outside its range " +
                            text::integerToText(range.least) + u" to " +
                            text::integerToText(range.most));
}

std::string configurationFileText(const FileHeader& header, const FieldTexts& texts) {
    // Every header line starts with "#", which parseConfigurationFile drops as a comment, so only
    // the field lines count when the file is read back.
    std::string out = "# vordctl configuration of module " + std::to_string(header.address) + "\n";
    out += "# connection: " + oneLine(header.connection) + "\n";
    out += "# read: " + header.time + "\n";
    out += "# bytes 128-129: " + hexByte(header.trail[0]) + " " + hexByte(header.trail[1]) + "\n";
    for (std::size_t i = 0; i < fields().size(); ++i) {
        if (fields()[i].channel == 0)
            out += "\n"; // lo, hi and tflt of the channels each in a paragraph
        // The texts are kept as UTF-16 and written to the file as UTF-8.
        out += device::qualifiedName(fields()[i]) + " = " + text::toUtf8(texts[i]) + "\n";
    }
    return out;
}

std::string configurationJson(const FileHeader& header, const FieldTexts& texts) {
    std::string out = "{\n  \"address\": " + std::to_string(header.address) + ",\n";
    out += "  \"connection\": " + text::jsonString(header.connection) + ",\n";
    out += "  \"read\": " + text::jsonString(header.time) + ",\n";
    // The two bytes are joined with no space: 0x12 and 0x01 give "1201".
    out +=
        "  \"bytes128to129\": \"" + hexByte(header.trail[0]) + hexByte(header.trail[1]) + "\",\n";
    out += "  \"fields\": {\n";
    for (std::size_t i = 0; i < fields().size(); ++i) {
        out += "    " + text::jsonString(device::qualifiedName(fields()[i])) + ": " +
               text::jsonString(text::toUtf8(texts[i]));
        // Every entry but the last gets a comma, so the object stays valid JSON.
        out += i + 1 < fields().size() ? ",\n" : "\n";
    }
    return out + "  }\n}\n";
}

com::Outcome<ConfigurationFile> parseConfigurationFile(std::string_view content,
                                                       const std::string& name) {
    ConfigurationFile file;
    int found = 0;
    int number = 0;
    // A last line with no newline is still read; content that ends in '\n' gives no extra empty
    // line, because the loop stops when start reaches the size.
    for (std::size_t start = 0; start < content.size();) {
        auto end = content.find('\n', start);
        if (end == std::string_view::npos)
            end = content.size();
        std::string_view line = content.substr(start, end - start);
        start = end + 1;
        ++number;
        // A byte order mark is removed only at the start of the first line.
        if (number == 1 && line.starts_with("\xEF\xBB\xBF"))
            line.remove_prefix(3); // a byte order mark some editors write
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // The whole line is checked before its comment is removed, so bad bytes inside a comment
        // also reject the file.
        if (!text::fromUtf8(line)) {
            return com::problem(at(name, number) + "not UTF-8 text");
        }
        // Everything from the first '#' is removed, so a text that holds '#' is cut at that point.
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        const auto equals = line.find('=');
        // The min keeps substr in bounds when there is no '='; a line that starts with '=' gives
        // an empty name.
        const std::string_view field = trimmed(line.substr(0, std::min(equals, line.size())));
        if (equals == std::string_view::npos || field.empty()) {
            return com::problem(at(name, number) + "expected 'name = text'");
        }
        std::size_t index = 0;
        // Names are matched exactly, including case, against each field's qualified name.
        while (index < fields().size() && device::qualifiedName(fields()[index]) != field)
            ++index;
        if (index == fields().size()) {
            return com::problem(at(name, number) + "unknown field '" + std::string(field) + "'");
        }
        // Line numbers start at 1, so a nonzero entry means the field was already given.
        if (file.lines[index] != 0) {
            return com::problem(at(name, number) + "field '" + std::string(field) +
                                "' is given again (first on line " +
                                std::to_string(file.lines[index]) + ")");
        }
        file.lines[index] = number;
        // The line passed the UTF-8 check, and the cuts fall on ASCII bytes, so this slice is
        // valid UTF-8 too.
        file.texts[index] = *text::fromUtf8(trimmed(line.substr(equals + 1)));
        ++found;
    }
    if (found == 0) {
        return com::problem(name + ": no fields in the file");
    }
    // Only the first missing field in image order is named; with three missing the message ends
    // "(and 2 more)".
    const int missing = static_cast<int>(fields().size()) - found;
    for (std::size_t index = 0; missing > 0 && index < fields().size(); ++index) {
        if (file.lines[index] != 0)
            continue;
        return com::problem(name + ": field '" + device::qualifiedName(fields()[index]) +
                            "' is missing" +
                            (missing > 1 ? " (and " + std::to_string(missing - 1) + " more)" : ""));
    }
    return file;
}

com::Outcome<device::ConfigurationImage> imageOf(const ConfigurationFile& file,
                                                 const std::string& name, bool storeInFlash,
                                                 bool* outOfRange) {
    // The catch uses `converting` to name the field being converted, taken from the field's
    // position in fields().
    std::size_t converting = 0;
    // `ranged` is true only while checkRange runs. This lets the catch tell a value out of range
    // apart from a text that integerFromText or imageFromTexts refuses.
    bool ranged = false;
    try {
        return device::imageFromTexts(
            [&](const device::ConfigurationField& field) {
                converting = static_cast<std::size_t>(&field - fields().data());
                const std::u16string& typed = file.texts[converting];
                // Single (real) fields go on without a range check; integer fields are parsed and
                // checked here first.
                if (field.encoding != device::Encoding::Single) {
                    const std::int32_t value = text::integerFromText(typed);
                    ranged = true;
                    checkRange(value, device::integerRange(field.encoding));
                    ranged = false;
                }
                return typed;
            },
            storeInFlash, u'.');
    } catch (const text::Failure& failure) {
        const std::u16string& typed = file.texts[converting];
        // The full-stop hint is added only for a real field whose text holds a comma, such as
        // "3,5".
        const bool real = fields()[converting].encoding == device::Encoding::Single;
        if (outOfRange)
            *outOfRange = ranged;
        return com::problem(at(name, file.lines[converting]) +
                            device::qualifiedName(fields()[converting]) + ": " +
                            text::toUtf8(failure.message()) +
                            (real && typed.find(u',') != std::u16string::npos
                                 ? " (the file's decimal separator is a full stop)"
                                 : ""));
    }
}

std::vector<std::size_t> differingFields(std::span<const std::uint8_t> left,
                                         std::span<const std::uint8_t> right) {
    std::vector<std::size_t> differing;
    const auto& all = fields();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& field = all[i];
        // Each field is compared over its bytes from offset to offset plus width, so both spans
        // must reach past every field.
        if (!std::equal(left.begin() + field.offset, left.begin() + field.offset + field.width,
                        right.begin() + field.offset))
            differing.push_back(i);
    }
    return differing;
}

} // namespace plan
