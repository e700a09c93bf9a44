/*
 * Wraps the driver's IVexlon for one module, and connect must come first, since every other call
 * throws while no driver is held. Reads call ReadBlock and then ask GetValue for each field or
 * input by offset. Writes fill a byte array and pass it to WriteBlock. Failing statuses become
 * text::Failure through check, worded by failureMessage when one is set.
 */
#include "device/ModuleClient.h"

#include "com/Utf.h"
#include "device/ByteArray.h"
#include "device/ConfigurationText.h"
#include "device/Creation.h"
#include "device/Status.h"
#include "text/Failure.h"
#include "text/Integer.h"

namespace device {

ModuleClient::ModuleClient(ClientChoices choices) : choices_(std::move(choices)) {}

// Any status that FAILED does not flag returns without a throw.
void ModuleClient::check(HRESULT status) const {
    if (!FAILED(status))
        return;
    throw text::Failure(choices_.failureMessage ? choices_.failureMessage(status)
                                                : driverFailureMessage(status));
}

IVexlon& ModuleClient::driver() const {
    if (!driver_)
        throw text::Failure(u"No driver component is connected");
    return *driver_.get();
}

// The timeout is set before SetConnection and the address after it; addressOf is called only once
// the connection has been set, so a failure earlier never asks for an address.
void ModuleClient::connect(std::u16string_view connection,
                           const std::function<std::int32_t()>& addressOf,
                           std::optional<LONG> timeoutMilliseconds) {
    const com::ComPtr<IDispatch> created = createObject(kVexlonProgId);
    queryVexlon(*created.get(), driver_);
    if (timeoutMilliseconds)
        setTimeout(*timeoutMilliseconds);
    const com::Bstr text(connection);
    check(driver().SetConnection(text.get()));
    setAddress(addressOf());
}

void ModuleClient::setAddress(std::int32_t address) {
    check(driver().SetAddress(address));
}

void ModuleClient::setTimeout(LONG milliseconds) {
    check(driver().SetTimeout(milliseconds));
}

// An answer without VT_ARRAY either throws or returns false, depending on failWithoutBytes; the
// readers turn false into nullopt.
bool ModuleClient::readBlock(LONG block, LONG length, com::Variant& answer) {
    check(driver().ReadBlock(block, 0, length, answer.put()));
    if (answer.vt & VT_ARRAY)
        return true;
    if (choices_.failWithoutBytes)
        throw text::Failure(u"Reading block " + text::integerToText(block) +
                            u": the driver gave no bytes");
    return false;
}

std::optional<ConfigurationRead> ModuleClient::readConfiguration(char16_t separator,
                                                                 const TextDelivery& deliver) {
    com::Variant block;
    if (!readBlock(kConfigurationBlock, kConfigurationReadLength, block))
        return std::nullopt;
    ConfigurationRead read;
    // bytes keeps all 130 bytes read, including the two that are never written.
    read.bytes = bytesOf(block);
    const auto& fields = configurationFields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        com::Variant value;
        check(driver().GetValue(fields[i].offset, fields[i].readKind, value.put()));
        // With nameRefusedField set, a refused value is rethrown with its qualified name first,
        // for example "AD3.hi: " followed by the rule's message.
        try {
            read.texts[i] = configurationText(fields[i], value, separator);
        } catch (const text::Failure& failure) {
            if (!choices_.nameRefusedField)
                throw;
            throw text::Failure(com::utf16FromUtf8(qualifiedName(fields[i])) + u": " +
                                failure.message());
        }
        // deliver receives each text as soon as it is converted, so a later failure still leaves
        // the earlier fields delivered.
        if (deliver)
            deliver(fields[i], read.texts[i]);
    }
    return read;
}

std::optional<std::vector<std::uint8_t>> ModuleClient::readConfigurationBytes() {
    com::Variant block;
    if (!readBlock(kConfigurationBlock, kConfigurationReadLength, block))
        return std::nullopt;
    return bytesOf(block);
}

void ModuleClient::writeImageFrom(const std::function<ConfigurationImage()>& imageOf) {
    // The window makes the array before it reads a text; a failure to make it comes first.
    const com::SafeArray array = byteArray(VT_UI1, kConfigurationImageLength);
    // imageOf runs only after the array exists, so a refused text throws before WriteBlock is
    // called and nothing is written.
    copyBytes(array, imageOf());
    // The variant only borrows the array, which is freed when array goes out of scope.
    check(driver().WriteBlock(kConfigurationBlock, 0, byValue(array)));
}

void ModuleClient::writeImage(const ConfigurationImage& image) {
    writeImageFrom([&image] { return image; });
}

void ModuleClient::writeTexts(const TextSource& textOf, bool storeInFlash, char16_t separator) {
    writeImageFrom([&] { return imageFromTexts(textOf, storeInFlash, separator); });
}

std::optional<std::array<std::int32_t, kInputCount>>
ModuleClient::readInputs(const InputDelivery& deliver) {
    com::Variant block;
    if (!readBlock(kInputBlock, kInputReadLength, block))
        return std::nullopt;
    std::array<std::int32_t, kInputCount> inputs{};
    for (LONG k = 0; k < kInputCount; ++k) {
        com::Variant value;
        // Input k is read at byte 4k as a 32-bit integer, so input 3 is read at byte 12.
        check(driver().GetValue(kInputWidth * k, VT_I4, value.put()));
        inputs[k] = text::integerFromValue(value);
        if (deliver)
            deliver(k, inputs[k]);
    }
    return inputs;
}

// valueOf is asked for outputs 0 to 5 in order before anything is written.
void ModuleClient::setOutputs(const std::function<std::int8_t(LONG output)>& valueOf) {
    const com::SafeArray array = byteArray(VT_I1, kOutputCount);
    for (LONG k = 0; k < kOutputCount; ++k) {
        const std::int8_t value = valueOf(k);
        checkSystemStatus(SafeArrayPutElement(array.get(), &k, &value));
    }
    // Writing starts at byte 48, so only the six output bytes that end block 3 change.
    check(driver().WriteBlock(kOutputBlock, kOutputOffset, byValue(array)));
}

} // namespace device
