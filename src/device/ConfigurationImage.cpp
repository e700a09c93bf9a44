#include "device/ConfigurationImage.h"

#include "text/Integer.h"
#include "text/Real.h"

#include <bit>

namespace device {

namespace {

constexpr std::string_view kLoEdits[12] = {"eAD0lo", "eAD1lo", "eAD2lo",  "eAD3lo",
                                           "eAD4lo", "eAD5lo", "eAD6lo",  "eAD7lo",
                                           "eAD8lo", "eAD9lo", "eAD10lo", "eAD11lo"};
constexpr std::string_view kHiEdits[12] = {"eAD0hi", "eAD1hi", "eAD2hi",  "eAD3hi",
                                           "eAD4hi", "eAD5hi", "eAD6hi",  "eAD7hi",
                                           "eAD8hi", "eAD9hi", "eAD10hi", "eAD11hi"};
constexpr std::string_view kTfltEdits[12] = {"eAD0tflt", "eAD1tflt", "eAD2tflt",  "eAD3tflt",
                                             "eAD4tflt", "eAD5tflt", "eAD6tflt",  "eAD7tflt",
                                             "eAD8tflt", "eAD9tflt", "eAD10tflt", "eAD11tflt"};

constexpr std::array<ConfigurationField, 39> buildFields() {
    std::array<ConfigurationField, 39> fields{};
    fields[0] = {0, 1, "ansdelay", "eAnsDelay", Encoding::Unsigned8, VT_UI1, Display::Byte};
    fields[1] = {1, 1, "comspeed", "eComSpeed", Encoding::Unsigned8, VT_UI1, Display::Byte};
    fields[2] = {2, 2, "comtout", "eComTout", Encoding::Unsigned16, VT_UI2, Display::Word};
    for (int k = 0; k < 12; ++k) {
        fields[3 + k] = {8 + 4 * k, 4, "lo", kLoEdits[k], Encoding::Single, VT_R4, Display::Real};
        fields[15 + k] = {56 + 4 * k, 4, "hi", kHiEdits[k], Encoding::Single, VT_R4, Display::Real};
        // tflt is a 16-bit field and is read as one: a 4-byte real read across two neighbouring
        // tflt fields is a meaningless number, and writing it back would overwrite the filters.
        fields[27 + k] = {104 + 2 * k,          2,      "tflt",           kTfltEdits[k],
                          Encoding::Unsigned16, VT_UI2, Display::Unsigned};
    }
    return fields;
}

constexpr std::array<ConfigurationField, 39> kFields = buildFields();

} // namespace

const std::array<ConfigurationField, 39>& configurationFields() {
    return kFields;
}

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
    const auto bits = std::bit_cast<std::uint32_t>(text::singleRounding(value));
    for (int i = 0; i < 4; ++i)
        image[field.offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void packFlashStoreSignature(ConfigurationImage& image, bool storeInFlash) {
    for (int i = 0; i < 4; ++i)
        image[kFlashStoreSignatureOffset + i] =
            storeInFlash ? static_cast<std::uint8_t>(kFlashStoreSignature[i]) : 0;
}

} // namespace device
