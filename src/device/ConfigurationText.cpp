/*
 * Turns configuration values into texts by each field's display rule, and turns typed texts back
 * into a packed image; it also names input channels AD and outputs DA.
 */
#include "device/ConfigurationText.h"

#include "text/Integer.h"
#include "text/Real.h"

namespace device {

std::string channelName(int channel) {
    return "AD" + std::to_string(channel);
}

std::string outputName(int output) {
    return "DA" + std::to_string(output);
}

// Settings have channel -1 and keep their bare name, while channel 3's hi becomes "AD3.hi".
std::string qualifiedName(const ConfigurationField& field) {
    if (field.channel < 0)
        return std::string(field.field);
    return channelName(field.channel) + "." + std::string(field.field);
}

// The integer displays first take the value as an integer, then Byte and Word narrow it and
// Unsigned shows it whole; Real applies single rounding before display.
std::u16string configurationText(const ConfigurationField& field, const VARIANT& value,
                                 char16_t separator) {
    switch (field.display) {
    case Display::Byte:
        return text::integerToText(text::byteNarrowing(text::integerFromValue(value)));
    case Display::Word:
        return text::integerToText(text::wordNarrowing(text::integerFromValue(value)));
    case Display::Unsigned:
        return text::unsignedToText(text::integerFromValue(value));
    case Display::Real:
        return text::realToText(text::singleRounding(text::realFromValue(value)), separator);
    }
    // Reached only for a display value outside the enum, which gives an empty text.
    return {};
}

ConfigurationImage
imageFromTexts(const std::function<std::u16string(const ConfigurationField&)>& textOf,
               bool storeInFlash, char16_t separator) {
    ConfigurationImage image{};
    for (const ConfigurationField& field : configurationFields()) {
        const std::u16string typed = textOf(field);
        if (field.encoding == Encoding::Single)
            packSingle(image, field, text::realFromText(typed, separator));
        else
            packInteger(image, field, text::integerFromText(typed));
    }
    packFlashStoreSignature(image, storeInFlash);
    return image;
}

} // namespace device
