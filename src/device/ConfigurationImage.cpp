/*
 * Builds the fixed table of configuration fields at compile time and packs converted values into
 * the 128-byte image, low byte first, by each field's encoding. The signature bytes at 4 to 7 are
 * written separately.
 */
#include "device/ConfigurationImage.h"

#include "text/Integer.h"
#include "text/Real.h"

#include <bit>

namespace device {

namespace {

// Offsets for channel k are lo at 8 + 4k, hi at 56 + 4k and tflt at 104 + 2k; channel 11's tflt
// covers bytes 126 and 127, the last two bytes of the image.
constexpr std::array<ConfigurationField, kConfigurationFieldCount> buildFields() {
    std::array<ConfigurationField, kConfigurationFieldCount> fields{};
    fields[0] = {
        0, 1, "ansdelay", FieldKind::AnsDelay, -1, Encoding::Unsigned8, VT_UI1, Display::Byte};
    fields[1] = {
        1, 1, "comspeed", FieldKind::ComSpeed, -1, Encoding::Unsigned8, VT_UI1, Display::Byte};
    fields[2] = {
        2, 2, "comtout", FieldKind::ComTout, -1, Encoding::Unsigned16, VT_UI2, Display::Word};
    for (int k = 0; k < 12; ++k) {
        fields[3 + k] = {8 + 4 * k,        4,     "lo",         FieldKind::Lo, k,
                         Encoding::Single, VT_R4, Display::Real};
        fields[15 + k] = {56 + 4 * k,       4,     "hi",         FieldKind::Hi, k,
                          Encoding::Single, VT_R4, Display::Real};
        // tflt is a 16-bit field and is read as one: a 4-byte real read across two neighbouring
        // tflt fields is a meaningless number, and writing it back would overwrite the filters.
        fields[27 + k] = {104 + 2 * k,          2,      "tflt",           FieldKind::Tflt, k,
                          Encoding::Unsigned16, VT_UI2, Display::Unsigned};
    }
    return fields;
}

constexpr std::array<ConfigurationField, kConfigurationFieldCount> kFields = buildFields();

} // namespace

const std::array<ConfigurationField, kConfigurationFieldCount>& configurationFields() {
    return kFields;
}

// Only Unsigned8 writes a single byte; every other encoding writes two bytes here, so a Single
// field must go to packSingle instead.
void packInteger(ConfigurationImage& image, const ConfigurationField& field, std::int32_t value) {
    if (field.encoding == Encoding::Unsigned8) {
        image[field.offset] = text::byteNarrowing(value);
    } else {
        const auto bytes = text::split16(value);
        image[field.offset] = bytes[0];
        image[field.offset + 1] = bytes[1];
    }
}

void packSingle(ConfigurationImage& image, const ConfigurationField& field, text::Extended value) {
    // Rounding happens before any byte is written, so a throw leaves the image untouched; the bits
    // are then stored least significant byte first.
    const auto bits = std::bit_cast<std::uint32_t>(text::singleRounding(value));
    for (int i = 0; i < 4; ++i)
        image[field.offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Without flash storage the four signature bytes are zeroed, overwriting whatever was packed
// there.
void packFlashStoreSignature(ConfigurationImage& image, bool storeInFlash) {
    for (int i = 0; i < 4; ++i)
        image[kFlashStoreSignatureOffset + i] =
            storeInFlash ? static_cast<std::uint8_t>(kFlashStoreSignature[i]) : 0;
}

} // namespace device
