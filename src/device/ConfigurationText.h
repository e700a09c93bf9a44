#pragma once
// The configuration fields as texts: what is shown for a value read back, and the image packed
// from the texts typed, by the integer and real rules. The decimal separator is passed in.

#include "com/Automation.h"
#include "device/ConfigurationImage.h"

#include <functional>
#include <string>

namespace device {

// "AD0" to "AD11": input channel `channel`'s name.
std::string channelName(int channel);
// "DA0" to "DA5": output `output`'s name.
std::string outputName(int output);

// "ansdelay", "comspeed", "comtout", then "AD0.lo" to "AD11.tflt".
std::string qualifiedName(const ConfigurationField& field);

// The text for the value GetValue gave for `field`: its display rule after value to integer or
// value to real. Throws the rules' text::Failure (a real beyond a single, an unconvertible kind).
std::u16string configurationText(const ConfigurationField& field, const VARIANT& value,
                                 char16_t separator);

// Converts and packs the fields in image order, asking `textOf` for each text just before it is
// converted, then sets the signature bytes. The first text its rule refuses throws that rule's
// text::Failure, so nothing built so far leaves this function.
ConfigurationImage
imageFromTexts(const std::function<std::u16string(const ConfigurationField&)>& textOf,
               bool storeInFlash, char16_t separator);

} // namespace device
