#pragma once
// Block 1 of the module, the configuration: where each field lies, how it is packed, which
// value kind it is read back as, and which setting or channel value it is.

#include "com/Automation.h"
#include "device/Blocks.h"
#include "text/Extended.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

namespace device {

using ConfigurationImage = std::array<std::uint8_t, kConfigurationImageLength>;

// Written at bytes 4 to 7, it asks the module to keep the configuration in its flash memory.
inline constexpr std::array<char, 4> kFlashStoreSignature{'F', 'L', 'S', 'H'};
inline constexpr int kFlashStoreSignatureOffset = 4;

enum class Encoding {
    Unsigned8,  // byte narrowing
    Unsigned16, // 16-bit split, low byte first
    Single,     // single rounding, least significant byte first
};

// The integers an integer encoding holds without narrowing; the window keeps the low bits of
// any other, a command-line tool refuses it.
struct IntegerRange {
    std::int32_t least;
    std::int32_t most;
};
constexpr IntegerRange integerRange(Encoding encoding) {
    return encoding == Encoding::Unsigned8
               ? IntegerRange{0, std::numeric_limits<std::uint8_t>::max()}
               : IntegerRange{0, std::numeric_limits<std::uint16_t>::max()};
}

// How the value read back becomes the edit's text.
enum class Display {
    Byte,     // value to integer, byte narrowing, integer display rule
    Word,     // value to integer, word narrowing, integer display rule
    Unsigned, // value to integer, unsigned display rule
    Real,     // value to real, single rounding, real display rule
};

// What a field is: one of the module's three settings, or one of a channel's three values.
enum class FieldKind { AnsDelay, ComSpeed, ComTout, Lo, Hi, Tflt };

struct ConfigurationField {
    int offset;
    int width;
    std::string_view field; // "ansdelay", "comspeed", "comtout", "lo", "hi" or "tflt"
    FieldKind kind;
    int channel; // 0 to 11 for lo, hi and tflt; -1 for the settings
    Encoding encoding;
    VARTYPE readKind; // what GetValue is asked for
    Display display;
};

// The 39 fields in image order: ansdelay, comspeed, comtout, lo of channels 0..11, hi of
// channels 0..11, tflt of channels 0..11. The signature bytes 4..7 are not a field.
inline constexpr std::size_t kConfigurationFieldCount = 3 + 3 * 12;
const std::array<ConfigurationField, kConfigurationFieldCount>& configurationFields();

// Store a converted value into its field's bytes. packSingle throws text::Failure for a real
// that single rounding cannot hold and then leaves the image untouched.
void packInteger(ConfigurationImage& image, const ConfigurationField& field, std::int32_t value);
void packSingle(ConfigurationImage& image, const ConfigurationField& field, text::Extended value);
void packFlashStoreSignature(ConfigurationImage& image, bool storeInFlash);

} // namespace device
