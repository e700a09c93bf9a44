/*
 * Drives one analog I/O module through a COM driver object that the constructor creates from
 * kVexlonProgId and queries into driver_, setting the timeout when given, then the connection
 * text, then the address. The other methods use block 1 for the configuration (read, write, read
 * back and compare), block 2 for the inputs and the output block for the outputs. probe tells
 * apart a silent address, one that answered and garbled bytes. Every other driver status goes
 * through check, which throws a text::Failure with a hint when the module gave no answer and hands
 * every other status to device::checkDriverStatus.
 */
#include "vordctl/Module.h"

#include "com/Owned.h"
#include "com/Utf.h"
#include "device/Blocks.h"
#include "device/ByteArray.h"
#include "device/ConfigurationText.h"
#include "device/Creation.h"
#include "device/Status.h"
#include "driver/Errors.h"
#include "text/Failure.h"
#include "text/Integer.h"

namespace vordctl {

namespace {

// Bytes 128 and 129, the last register of block 1.
constexpr LONG kTrailOffset = device::kConfigurationImageLength;
// The probe reads only these trailing bytes, the span between the image length and the read
// length, so asking an address costs a short request.
constexpr LONG kTrailLength = device::kConfigurationReadLength - device::kConfigurationImageLength;

// A module that does not answer is the technician's most common trouble; say where to look.
void check(HRESULT status) {
    // Only NoAnswer gets the hint; every other status, success included, is left to
    // device::checkDriverStatus to judge.
    if (status == driver::statusOf(driver::DriverError::NoAnswer))
        throw text::Failure(device::driverFailureMessage(status) +
                            u"; check the module's address, its line settings and the wiring, "
                            u"or look for it with 'vordctl scan'");
    device::checkDriverStatus(status);
}

// Only the VT_ARRAY bit is tested, so an empty or scalar VARIANT is refused before device::bytesOf
// reads it as bytes.
void checkIsArray(const VARIANT& block, std::u16string_view what) {
    if (!(block.vt & VT_ARRAY))
        throw text::Failure(std::u16string(what) + u": the driver gave no bytes");
}

} // namespace

// The timeout is set only when one is given, so otherwise the driver's own default stays in force;
// the address is set last, after the connection text.
Module::Module(std::u16string_view connection, std::int32_t address,
               std::optional<int> timeoutMilliseconds) {
    const com::ComPtr<IDispatch> created = device::createObject(kVexlonProgId);
    device::queryVexlon(*created.get(), driver_);
    if (timeoutMilliseconds)
        setTimeout(*timeoutMilliseconds);
    const com::Bstr text(connection);
    check(driver_->SetConnection(text.get()));
    setAddress(address);
}

void Module::setAddress(std::int32_t address) {
    check(driver_->SetAddress(address));
}

void Module::setTimeout(int milliseconds) {
    check(driver_->SetTimeout(milliseconds));
}

// Both the raw bytes of block 1 and one text for each field are kept, with texts[i] belonging to
// configurationFields()[i]. Each field's value is asked of the driver at that field's offset and
// read kind after the block read, and is turned into text with '.' as the decimal point.
ModuleConfiguration Module::readConfiguration() {
    com::Variant block;
    check(driver_->ReadBlock(device::kConfigurationBlock, 0,
                                                 device::kConfigurationReadLength, block.put()));
    checkIsArray(block, u"Reading block 1");
    ModuleConfiguration configuration;
    configuration.bytes = device::bytesOf(block);
    const auto& fields = device::configurationFields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        com::Variant value;
        check(
            driver_->GetValue(fields[i].offset, fields[i].readKind, value.put()));
        try {
            configuration.texts[i] = device::configurationText(fields[i], value, u'.');
        } catch (const text::Failure& failure) {
            // The window's message, told which field it is about.
            const std::string name = device::qualifiedName(fields[i]);
            // The conversion's message is rethrown with the field's qualified name in front, so a
            // failure names the field it came from.
            throw text::Failure(com::utf16FromUtf8(name) + u": " + failure.message());
        }
    }
    return configuration;
}

// The length check matters because verifyImage indexes the returned bytes by each field's offset;
// a read shorter than the image is refused with its actual byte count.
std::vector<std::uint8_t> Module::readConfigurationBytes() {
    com::Variant block;
    check(driver_->ReadBlock(device::kConfigurationBlock, 0,
                                                 device::kConfigurationReadLength, block.put()));
    checkIsArray(block, u"Reading block 1");
    auto bytes = device::bytesOf(block);
    if (bytes.size() < static_cast<std::size_t>(device::kConfigurationImageLength))
        throw text::Failure(u"Reading block 1: the driver gave " +
                            text::integerToText(static_cast<std::int32_t>(bytes.size())) +
                            u" bytes");
    return bytes;
}

void Module::writeConfiguration(const device::ConfigurationImage& image) {
    writeImage(image);
    verifyImage(image);
}

// Only kConfigurationImageLength bytes are written from offset 0, so the trailing bytes that the
// read and the probe cover are never written.
void Module::writeImage(const device::ConfigurationImage& image) {
    const com::SafeArray array = device::byteArray(VT_UI1, device::kConfigurationImageLength);
    device::copyBytes(array, image);
    check(driver_->WriteBlock(device::kConfigurationBlock, 0, device::byValue(array)));
}

// Each field is compared over its own width, and every differing field is collected so that one
// failure names them all, joined by ", ". Bytes that lie in no field are not compared.
void Module::verifyImage(const device::ConfigurationImage& image) {
    const auto back = readConfigurationBytes();
    std::u16string differences;
    for (const auto& field : device::configurationFields()) {
        bool same = true;
        for (int i = 0; i < field.width; ++i)
            same = same && back[field.offset + i] == image[field.offset + i];
        if (!same) {
            const std::string name = device::qualifiedName(field);
            differences += (differences.empty() ? u"" : u", ") + com::utf16FromUtf8(name);
        }
    }
    if (!differences.empty())
        throw text::Failure(u"The module holds other values than written, in " + differences);
}

// The same short read serves as the probe. A Modbus exception counts as an answer because a device
// produced it. Any status not named here goes to device::checkDriverStatus, and if that returns,
// the address counts as answered.
Module::Probe Module::probe() {
    com::Variant block;
    const HRESULT status =
        driver_->ReadBlock(device::kConfigurationBlock, kTrailOffset, kTrailLength, block.put());
    if (status == driver::statusOf(driver::DriverError::NoAnswer))
        return {Presence::Silent, {}};
    // Something listens at this address, even if it refuses the read.
    if (SUCCEEDED(status) || status == driver::statusOf(driver::DriverError::Exception))
        return {Presence::Answered, {}};
    // Noise, or a late answer from the address before: no proof of a module here.
    if (status == driver::statusOf(driver::DriverError::BadAnswer) ||
        status == driver::statusOf(driver::DriverError::BadChecksum))
        return {Presence::Garbled, device::driverFailureMessage(status)};
    device::checkDriverStatus(status);
    return {Presence::Answered, {}};
}

// Each input is read as a VT_I4 at kInputWidth * k within the block just read, so input k starts
// kInputWidth bytes after input k - 1.
std::array<std::int32_t, device::kInputCount> Module::readInputs() {
    com::Variant block;
    check(
        driver_->ReadBlock(device::kInputBlock, 0, device::kInputReadLength, block.put()));
    checkIsArray(block, u"Reading block 2");
    std::array<std::int32_t, device::kInputCount> inputs{};
    for (LONG k = 0; k < device::kInputCount; ++k) {
        com::Variant value;
        check(driver_->GetValue(device::kInputWidth * k, VT_I4, value.put()));
        inputs[k] = text::integerFromValue(value);
    }
    return inputs;
}

// The VT_I1 array is filled one element at a time, each put checked by device::checkSystemStatus,
// and the whole array is then written in one WriteBlock at kOutputOffset of the output block.
void Module::setOutputs(const std::array<std::int8_t, device::kOutputCount>& values) {
    const com::SafeArray array = device::byteArray(VT_I1, device::kOutputCount);
    for (LONG k = 0; k < device::kOutputCount; ++k)
        device::checkSystemStatus(SafeArrayPutElement(array.get(), &k, &values[k]));
    check(
        driver_->WriteBlock(device::kOutputBlock, device::kOutputOffset, device::byValue(array)));
}

} // namespace vordctl
