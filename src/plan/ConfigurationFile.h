#pragma once
// The configuration file: a comment header, then one "name = text" line per field in image
// order, the texts by the window's display rules with a full stop as decimal separator.
//
//   # vordctl configuration of module 2
//   # connection: tcp:127.0.0.1:1502
//   # read: 2026-12-16T09:30:00Z
//   # bytes 128-129: 12 01
//   ansdelay = 0
//   ...
//   AD11.tflt = 10
//
// Blank lines and "#" comments (whole lines or after a text) are allowed; blanks around the name
// and the text are not part of them.

#include "com/Outcome.h"
#include "device/ConfigurationImage.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plan {

using FieldTexts = std::array<std::u16string, device::kConfigurationFieldCount>; // image order

struct FileHeader {
    int address = 0;
    std::string connection;
    std::string time;                  // when it was read, UTC
    std::array<std::uint8_t, 2> trail; // bytes 128 and 129 of the module
};

std::string configurationFileText(const FileHeader& header, const FieldTexts& texts);
// The same for machines: one JSON object with the header and the texts by name.
std::string configurationJson(const FileHeader& header, const FieldTexts& texts);

struct ConfigurationFile {
    FieldTexts texts;
    std::array<int, device::kConfigurationFieldCount> lines{}; // where each text stands, from 1
};

// The file's fields; the problem, "NAME:LINE: reason" or "NAME: reason", for a file that is not
// UTF-8, is empty, or has a line that is no field, an unknown or repeated name, or a field
// missing. `name` is how messages call the file.
com::Outcome<ConfigurationFile> parseConfigurationFile(std::string_view content,
                                                       const std::string& name);

// Throws text::Failure ("70000 is outside its range 0 to 65535") for a value the field would
// narrow: vordctl refuses what the window would cut to fit.
void checkRange(std::int32_t value, device::IntegerRange range);

// The image the window would pack from these texts, with or without the flash-store signature;
// the problem, "NAME:LINE: field: the rule's message", for the first text in image order that
// its rule refuses or whose value lies outside the field's range.
// `outOfRange`, when given, tells the two apart.
com::Outcome<device::ConfigurationImage> imageOf(const ConfigurationFile& file,
                                                 const std::string& name, bool storeInFlash,
                                                 bool* outOfRange = nullptr);

// The fields, by their index in image order, whose bytes differ between two configurations of
// at least the image's length: the values their texts stand for, whatever the texts.
std::vector<std::size_t> differingFields(std::span<const std::uint8_t> left,
                                         std::span<const std::uint8_t> right);

} // namespace plan
