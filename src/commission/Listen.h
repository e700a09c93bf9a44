#pragma once
// A live bus watched without sending: the line opened so that it cannot send, its frames cut and
// paired (modbus/Sniffer.h), and every exchange told in the module's own terms, with counts per
// unit; and the setting of a live bus found by listening at each in turn.

#include "device/LineSettings.h"
#include "driver/Connection.h"
#include "modbus/Sniffer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace commission {

// A value the traffic carried, named as the module names it.
struct HeardValue {
    std::string name; // "AD3", "DA0", a configuration field's qualified name, or "register 1064"
    std::string text; // as the window shows it: inputs as their integer texts, fields by kind
};

// One thing heard: an exchange (a request, and its answer unless none came) or bytes that
// decode as no frame.
struct HeardEvent {
    enum class Kind { Exchange, Undecoded };
    Kind kind = Kind::Exchange;
    modbus::HeardClock::time_point at{};          // when its first frame began
    std::chrono::system_clock::time_point wall{}; // the same moment by the wall clock
    int unit = -1;
    int function = -1;     // the request's, as on the wire
    std::string block;     // "configuration", "inputs", "outputs"; empty: no block's registers
    int firstRegister = 0; // of the request
    int registerCount = 0;
    bool write = false;
    bool answered = false; // an answer or an exception came
    std::optional<int> exceptionCode;
    std::string exceptionName;      // "illegal data address"
    std::vector<HeardValue> values; // a read's from its answer, a write's from its request
    std::chrono::microseconds answerTime{};
    std::vector<std::uint8_t> requestBytes; // whole frames, CRC included
    std::vector<std::uint8_t> answerBytes;
    std::string why; // Undecoded: why the bytes (in requestBytes) are no frame
};

// What one unit's traffic came to.
struct UnitCounts {
    int unit = 0;
    long requests = 0;
    long answers = 0; // exceptions among them not counted
    long exceptions = 0;
    long noAnswers = 0;
    long crcErrors = 0; // frames of this unit whose CRC did not fit
    std::optional<std::chrono::microseconds> medianAnswer;
    std::optional<std::chrono::microseconds> longestAnswer;
    std::optional<std::chrono::microseconds> pollPeriod; // median time between its requests
};

struct ListenReport {
    std::vector<UnitCounts> units; // by unit number
    long undecoded = 0;            // frames of bytes that are none, with no unit to count them by
    std::size_t bytesHeard = 0;
    std::size_t bytesFramed = 0;
    std::chrono::milliseconds listened{};
    // Why listening ended before it was stopped or its time was up (the line went away);
    // empty when it was not cut short.
    std::string ended;
};

struct ListenChoices {
    driver::SerialLink line; // the device and the setting to listen at
    // How long to listen; none: until `stop` holds.
    std::optional<std::chrono::milliseconds> duration;
    // The counts so far, every `statsEvery` while listening; none: only at the end, where they
    // are what listen returns.
    std::optional<std::chrono::milliseconds> statsEvery;
};

// Listens until the duration has passed or `stop` holds, telling each event on the caller's
// thread as it closes and the counts as asked. Never writes to the line nor changes its modem
// lines or RS-485 mode. A line that cannot be opened throws text::Failure with the reason.
ListenReport listen(const ListenChoices& choices,
                    const std::function<void(const HeardEvent&)>& heard,
                    const std::function<void(const ListenReport&)>& counts,
                    const std::function<bool()>& stop);

// One setting tried by detect and what its traffic came to.
struct SettingHeard {
    device::LineSetting setting;
    long goodFrames = 0; // whole frames whose CRC fits
    long badFrames = 0;  // bytes that made no frame
    std::size_t bytesHeard = 0;
    std::size_t bytesFramed = 0; // in the good frames
    std::vector<int> units;
};

struct DetectChoices {
    std::string port;                          // as the technician named it, COMn too
    std::vector<device::LineSetting> settings; // in the order to try them
    std::chrono::milliseconds dwell{2500};     // at each setting
};

struct DetectReport {
    std::vector<SettingHeard> tried; // in the order tried
    // The setting whose traffic framed, and the stop bits listening cannot tell apart ("1 or 2")
    // when the other setting of the same rate and parity was not heard to differ.
    std::optional<device::LineSetting> found;
    std::string stopBits;
    std::vector<int> units; // polled at the setting found
};

// Listens at each setting in turn until one frames; `progress` is told each setting as it is
// started. Throws text::Failure for a line that cannot be opened.
DetectReport detect(const DetectChoices& choices,
                    const std::function<void(const device::LineSetting&)>& progress,
                    const std::function<bool()>& stop);

} // namespace commission
