/*
 * Wraps a device::ModuleClient so that each operation on one module goes through the driver
 * component, and every failure comes back as text::Failure. A shared HRESULT holds the status of
 * the last failed call. The client's failure-message callback sets it, so the lastFailure queries
 * can sort that failure afterwards. A configuration write is two steps: send the image, then read
 * block 1 back and compare it field by field. probe calls the driver directly for block 1's last
 * register and sorts the raw status. The link counts come from an IVexlonLinkCounts interface,
 * when the driver offers one.
 */
#include "commission/Module.h"

#include "com/ComPtr.h"
#include "com/Owned.h"
#include "com/Utf.h"
#include "device/ConfigurationText.h"
#include "device/Status.h"
#include "device/Vexlon.h"
#include "text/Failure.h"
#include "text/Integer.h"

#include <algorithm>
#include <iterator>

namespace commission {

namespace {

// Bytes 128 and 129, the last register of block 1.
constexpr LONG kTrailOffset = device::kConfigurationImageLength;
constexpr LONG kTrailLength = device::kConfigurationReadLength - device::kConfigurationImageLength;

// Files and the terminal show reals with a full stop, whatever the locale.
constexpr char16_t kSeparator = u'.';

// A module that does not answer is the technician's most common trouble; the front end says
// where to look.
std::u16string failureMessage(HRESULT status, const std::u16string& silenceAdvice) {
    std::u16string message = device::driverFailureMessage(status);
    // The advice is added only for the driver's no-answer status, and only when the front end gave
    // some; every other status keeps the driver's own message.
    if (status == device::kVexlonNoAnswer && !silenceAdvice.empty())
        message += u"; " + silenceAdvice;
    return message;
}

// The lambda shares ownership of the status with the Module, so each status it stores is the one
// lastFailureWasSilence and lastFailureWasAnswer read later; the advice is moved into the lambda
// and lives as long as the client.
device::ClientChoices choices(const std::shared_ptr<HRESULT>& lastFailure,
                              std::u16string silenceAdvice) {
    return {.failWithoutBytes = true,
            .nameRefusedField = true,
            .failureMessage = [lastFailure, advice = std::move(silenceAdvice)](HRESULT status) {
                *lastFailure = status;
                return failureMessage(status, advice);
            }};
}

} // namespace

// lastFailure_ is declared before client_, so it is built first and is already set when choices
// copies the pointer into the callback.
Module::Module(std::u16string_view connection, std::int32_t address,
               std::optional<int> timeoutMilliseconds, std::u16string silenceAdvice)
    : lastFailure_(std::make_shared<HRESULT>(S_OK)),
      client_(choices(lastFailure_, std::move(silenceAdvice))) {
    // The address is handed over as a callable that returns the constructor's value; the timeout
    // is converted to LONG and passed only when one is given.
    client_.connect(
        connection, [address] { return address; },
        timeoutMilliseconds ? std::optional<LONG>(*timeoutMilliseconds) : std::nullopt);
}

void Module::setAddress(std::int32_t address) {
    client_.setAddress(address);
}

void Module::setTimeout(int milliseconds) {
    client_.setTimeout(milliseconds);
}

ModuleConfiguration Module::readConfiguration() {
    // The client fails rather than end quietly, so a read always comes back.
    device::ConfigurationRead read = *client_.readConfiguration(kSeparator);
    return {std::move(read.texts), std::move(read.bytes)};
}

bool Module::lastFailureWasSilence() const {
    return *lastFailure_ == device::kVexlonNoAnswer;
}

bool Module::lastFailureWasAnswer() const {
    constexpr HRESULT kAnswerFailures[] = {
        device::kVexlonNoAnswer,    device::kVexlonBadChecksum,      device::kVexlonException,
        device::kVexlonBadAnswer,   device::kVexlonIncompleteAnswer, device::kVexlonTwoAnswers,
        device::kVexlonEchoMismatch};
    // A status outside this list, S_OK included when nothing has failed, gives false.
    return std::find(std::begin(kAnswerFailures), std::end(kAnswerFailures), *lastFailure_) !=
           std::end(kAnswerFailures);
}

namespace {

// Gives none for a null driver, for a driver without the counts interface, or when GetUnitCounts
// fails; the ComPtr releases the queried interface on return.
std::optional<VexlonUnitCounts> unitCounts(IVexlon* driver, std::int32_t address) {
    if (!driver)
        return std::nullopt;
    com::ComPtr<IVexlonLinkCounts> counts;
    if (FAILED(driver->QueryInterface(IID_IVexlonLinkCounts, counts.putVoid())) || !counts)
        return std::nullopt;
    VexlonUnitCounts unit{};
    if (FAILED(counts->GetUnitCounts(address, &unit)))
        return std::nullopt;
    return unit;
}

} // namespace

std::optional<LinkCounts> Module::linkCounts(std::int32_t address) const {
    const auto unit = unitCounts(client_.vexlon(), address);
    if (!unit)
        return std::nullopt;
    return LinkCounts{unit->exchanges,    unit->answers,        unit->exceptions,
                      unit->noAnswers,    unit->checksumErrors, unit->badAnswers,
                      unit->echoes,       unit->echoMismatches, unit->zeroLedAnswers,
                      unit->leadingZeros, unit->strayBytes};
}

std::optional<long> Module::lastAnswerMicroseconds(std::int32_t address) const {
    const auto unit = unitCounts(client_.vexlon(), address);
    // A negative time is the driver's mark for no answer yet, so it becomes none.
    if (!unit || unit->lastAnswerMicroseconds < 0)
        return std::nullopt;
    return unit->lastAnswerMicroseconds;
}

std::vector<std::uint8_t> Module::readConfigurationBytes() {
    std::vector<std::uint8_t> bytes = *client_.readConfigurationBytes();
    // Only a short read throws; the usual 130 bytes pass, since only the image length is required.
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

void Module::writeImage(const device::ConfigurationImage& image) {
    client_.writeImage(image);
}

// Only the bytes inside some listed field are compared. Every differing field is named, in field
// order and separated by commas, so one failure reports them all. Indexing back relies on
// readConfigurationBytes having ensured at least the image length.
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

Module::Probe Module::probe() {
    com::Variant block;
    // Calling the driver directly, not through the client, returns the status raw instead of
    // throwing, so silence and garbling can be told apart.
    const HRESULT status = client_.vexlon()->ReadBlock(device::kConfigurationBlock, kTrailOffset,
                                                       kTrailLength, block.put());
    if (status == device::kVexlonNoAnswer)
        return {Presence::Silent, {}};
    // Something listens at this address, even if it refuses the read.
    if (SUCCEEDED(status) || status == device::kVexlonException)
        return {Presence::Answered, {}};
    // Noise, a late answer from the address before, or two different answers (two modules may
    // share the address): no proof of one module here, but worth naming rather than ending the
    // scan.
    if (status == device::kVexlonBadAnswer || status == device::kVexlonBadChecksum ||
        status == device::kVexlonTwoAnswers)
        return {Presence::Garbled, device::driverFailureMessage(status)};
    // Any remaining failing status is left to checkDriverStatus to throw; a status it lets through
    // counts as an answer.
    device::checkDriverStatus(status);
    return {Presence::Answered, {}};
}

std::array<std::int32_t, device::kInputCount> Module::readInputs() {
    return *client_.readInputs();
}

void Module::setOutputs(const std::array<std::int8_t, device::kOutputCount>& values) {
    // The values are captured by reference; the client asks for each output by its index k during
    // this call.
    client_.setOutputs([&values](LONG k) { return values[k]; });
}

} // namespace commission
