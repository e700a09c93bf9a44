#pragma once
// One module on the bus, reached through the driver component as the window reaches it. Every
// failure is a text::Failure with the driver's or the rule's message.

#include "device/Blocks.h"
#include "device/ConfigurationImage.h"
#include "device/ModuleClient.h"
#include "plan/ConfigurationFile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace commission {

// What the driver counted of its exchanges with one unit since the connection was given
// (device/Vexlon.h's VexlonUnitCounts, as the jobs keep them).
struct LinkCounts {
    long exchanges = 0, answers = 0, exceptions = 0, noAnswers = 0, checksumErrors = 0,
         badAnswers = 0, echoes = 0, echoMismatches = 0, zeroLedAnswers = 0, leadingZeros = 0,
         strayBytes = 0;
    bool operator==(const LinkCounts&) const = default;
};

struct ModuleConfiguration {
    plan::FieldTexts texts;          // by the window's display rules, full stop as separator
    std::vector<std::uint8_t> bytes; // the 130 bytes the read returned
};

class Module {
public:
    // Creates the driver component, sets the answer timeout when one is given, then hands over
    // the connection text and the address. `silenceAdvice` follows the message of a module that
    // did not answer: the front end's words for where to look.
    Module(std::u16string_view connection, std::int32_t address,
           std::optional<int> timeoutMilliseconds, std::u16string silenceAdvice = {});

    void setAddress(std::int32_t address);
    void setTimeout(int milliseconds);

    // Block 1 as the window reads it: the 130 bytes, then each field's value by its kind.
    ModuleConfiguration readConfiguration();
    // Block 1's 130 bytes alone.
    std::vector<std::uint8_t> readConfigurationBytes();
    // Writes the 128-byte image, reads block 1 back and throws when any byte but 4 to 7 differs.
    void writeConfiguration(const device::ConfigurationImage& image);
    // The two steps of writeConfiguration one by one, for a caller that may stop between them.
    void writeImage(const device::ConfigurationImage& image);
    void verifyImage(const device::ConfigurationImage& image);

    // What a one-register read of block 1's last register meets at the address set: an answer
    // (a Modbus exception too), silence, or bytes that are no answer to it, with the driver's
    // message. A link that fails throws.
    enum class Presence { Answered, Silent, Garbled };
    struct Probe {
        Presence presence;
        std::u16string message; // for Garbled
    };
    Probe probe();

    std::array<std::int32_t, device::kInputCount> readInputs();
    void setOutputs(const std::array<std::int8_t, device::kOutputCount>& values);

    // Whether the last call that failed did so because nothing answered at all.
    bool lastFailureWasSilence() const;
    // Whether it did so in what came back to a request that was sent: silence, an answer
    // damaged or unfitting, an exception, a collision. Any other failure is the link's (it did
    // not open, it broke, it speaks the other framing), and asking again at once fails again.
    bool lastFailureWasAnswer() const;

    // The driver's counts of the unit at `address`; none from a driver that keeps none.
    std::optional<LinkCounts> linkCounts(std::int32_t address) const;
    // The module's own time over the last answer the unit gave, in microseconds; none before
    // its first answer or from a driver that keeps none.
    std::optional<long> lastAnswerMicroseconds(std::int32_t address) const;
    // Whether it failed because the link itself could not be opened or broke in use: the port
    // gone, not the module.
    bool lastFailureWasTheLink() const;
    // The driver's status of the last call that failed; S_OK when none since forgetLastFailure.
    HRESULT lastFailureStatus() const { return *lastFailure_; }
    // Before a step whose failure is to be told apart from those of the steps before it.
    void forgetLastFailure();

private:
    std::shared_ptr<HRESULT> lastFailure_; // the status of the last failed driver call
    device::ModuleClient client_;
};

} // namespace commission
