#pragma once
// The module dialogue over IVexlon, one for the window and vordctl: connecting, the
// configuration read and written, the inputs read, the outputs set. Where the two programs
// differ, the client takes their choice; the order of driver calls and failures is the window's.

#include "com/ComPtr.h"
#include "com/Owned.h"
#include "device/Blocks.h"
#include "device/ConfigurationImage.h"
#include "device/Vexlon.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

struct ClientChoices {
    // A read whose answer holds no array: the window ends the operation quietly with nothing
    // shown; a tool fails with "Reading block N: the driver gave no bytes".
    bool failWithoutBytes = true;
    // Whether a value its display rule refuses is told as "AD3.lo: <the rule's message>".
    bool nameRefusedField = false;
    // The message of a failed driver call; driverFailureMessage when empty.
    std::function<std::u16string(HRESULT)> failureMessage = {};
};

struct ConfigurationRead {
    std::array<std::u16string, kConfigurationFieldCount> texts; // image order
    std::vector<std::uint8_t> bytes;                            // all that ReadBlock gave
};

// Every operation throws text::Failure: the driver's message for a failed call (see
// ClientChoices), a rule's message for a text or value it refuses. The steps before the failure
// stay done, and whatever was delivered stays delivered.
class ModuleClient {
public:
    explicit ModuleClient(ClientChoices choices = {});

    // Creates the driver component, which replaces the one held, sets the answer timeout when
    // one is given and hands over the connection text; only then asks `addressOf` for the bus
    // address and sets it, so a refused connection is told before a bad address.
    void connect(std::u16string_view connection, const std::function<std::int32_t()>& addressOf,
                 std::optional<LONG> timeoutMilliseconds = std::nullopt);
    void setAddress(std::int32_t address);
    void setTimeout(LONG milliseconds);

    // Block 1's 130 bytes, then each field's value by its kind turned into its display text, in
    // image order. `deliver`, when given, has each text as soon as it is made. Empty when the
    // answer held no array and the choice is to end quietly.
    using TextDelivery = std::function<void(const ConfigurationField&, const std::u16string&)>;
    std::optional<ConfigurationRead> readConfiguration(char16_t separator,
                                                       const TextDelivery& deliver = {});
    // Block 1's 130 bytes alone, as readConfiguration reads them.
    std::optional<std::vector<std::uint8_t>> readConfigurationBytes();

    // Writes the 128-byte image as VT_UI1 to block 1: given, or packed by imageFromTexts from
    // the texts `textOf` gives, so that nothing is sent when one is refused.
    void writeImage(const ConfigurationImage& image);
    using TextSource = std::function<std::u16string(const ConfigurationField&)>;
    void writeTexts(const TextSource& textOf, bool storeInFlash, char16_t separator);

    // Block 2's twelve signed 32-bit inputs; `deliver`, when given, has each as soon as it is
    // read. Empty as readConfiguration is.
    using InputDelivery = std::function<void(LONG input, std::int32_t value)>;
    std::optional<std::array<std::int32_t, kInputCount>>
    readInputs(const InputDelivery& deliver = {});

    // Writes the six outputs as VT_I1 to block 3 from byte 48, asking `valueOf` for each in
    // turn; one that throws sends nothing.
    void setOutputs(const std::function<std::int8_t(LONG output)>& valueOf);

    // The component connected, for what a program adds on top; null before connect.
    IVexlon* vexlon() const { return driver_.get(); }

private:
    void check(HRESULT status) const;
    // Throws text::Failure while no component is held: before connect, or after a connect whose
    // component lacked the interface.
    IVexlon& driver() const;
    // ReadBlock from byte 0 into `answer`; false when it holds no array and that ends quietly.
    bool readBlock(LONG block, LONG length, com::Variant& answer);
    void writeImageFrom(const std::function<ConfigurationImage()>& imageOf);

    ClientChoices choices_;
    com::ComPtr<IVexlon> driver_;
};

} // namespace device
