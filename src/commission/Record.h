#pragma once
// The commissioning record of a cabinet: what every module held, read and answered, and taking
// it from every bus at once (docs/record.md). Its JSON is in RecordJson.h, its page in
// RecordPage.h.

#include "commission/Guard.h"
#include "commission/Module.h"
#include "device/Blocks.h"
#include "plan/Cabinet.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace commission {

struct RecordField {
    std::string name, module, file; // the module's text and the cabinet file's
    bool differs = false;           // by the values the texts stand for
    bool operator==(const RecordField&) const = default;
};

struct ChannelFigures {
    std::int32_t least = 0, most = 0;
    double mean = 0; // as kept in the record: to the hundredth
    bool operator==(const ChannelFigures&) const = default;
};

struct ChannelCheck {
    int channel = 0;
    std::int32_t low = 0, high = 0; // the cabinet file's range
    bool pass = false;              // every sample within it
    bool operator==(const ChannelCheck&) const = default;
};

struct LinkFigures {
    int exchanges = 0, failures = 0; // driver calls, each timed around
    double medianMs = 0, largestMs = 0;
    bool operator==(const LinkFigures&) const = default;
};

using InputSample = std::array<std::int32_t, device::kInputCount>;

// How the inputs were read: the readings taken and the time from the first one's start to the
// last one's end, which a slow module makes longer than asked.
struct Sampling {
    int readings = 0;
    double spanSeconds = 0; // as kept in the record: to the millisecond
    bool operator==(const Sampling&) const = default;
};

struct RecordModule {
    std::string tag, bus;
    int address = 0;
    std::string status; // as audit words it
    std::string message;
    std::optional<int> type, revision;                            // bytes 128 and 129 as read
    std::optional<std::array<int, device::kOutputCount>> outputs; // as set
    std::vector<RecordField> fields;                              // every field, image order
    std::vector<InputSample> samples;
    std::optional<Sampling> sampled;    // none in a record made before it was kept
    std::vector<ChannelFigures> inputs; // one per channel when sampled
    std::vector<ChannelCheck> checks;   // those the cabinet file gives
    LinkFigures link;
    // What the driver counted of the unit's exchanges, as health counts them; none in a record
    // made before they were kept, or where the driver keeps none.
    std::optional<LinkCounts> counts;
    bool operator==(const RecordModule&) const = default;
};

struct Record {
    std::string cabinet, time, version, by;
    double seconds = 0;
    std::vector<RecordModule> modules;
    bool operator==(const Record&) const = default;
};

// Whether the module is one the summary names: every status but "ok".
bool toLookAt(const RecordModule& module);
std::size_t modulesToLookAt(const Record& record);

struct RecordChoices {
    // Who makes the record, as the page names them; no default here, the front end knows.
    std::string by;
    // How long each module's inputs are read, in seconds; kept to the millisecond. Default 5.
    double seconds = 5.0;
    // The answer timeout in milliseconds for every module; none: the driver's own.
    std::optional<int> timeoutMilliseconds;
    // Follows the message of a module that did not answer: the front end's words for where to
    // look. Default none.
    std::u16string silenceAdvice;
    // Each bus's line listened to before its first request; another master heard there fails
    // the bus's modules.
    ListenFirst listenFirst;
};

// Where a bus is, told from the bus's own thread as it moves on.
struct RecordStep {
    std::size_t bus = 0;   // index into the cabinet's buses
    bool done = false;     // every module of the bus asked, or the record stopped
    std::size_t index = 0; // until done: the module asked, the one at `index` of `count`
    std::size_t count = 0;
    std::string tag;
    // Once done: when another master polls the bus's line, the message that says so; nothing
    // was sent there, and its modules are failed.
    std::string polled;
};

struct RecordProgress {
    std::function<void(const RecordStep&)> step; // from each bus's thread; may be empty
    // On the calling thread every `every` while the buses are asked; may be empty.
    std::function<void()> tick;
    std::chrono::milliseconds every{100};
};

// Asks every module of the cabinet, every bus at once on a thread of its own, the modules of a
// bus in the order of the file; the time and the version are this run's. `stop` is asked from
// the buses' threads between exchanges; once it is true the record is incomplete, and the
// caller, who knows that it asked to stop, must not keep it.
Record takeRecord(const RecordChoices& choices, const plan::LoadedCabinet& loaded,
                  const RecordProgress& progress, const std::function<bool()>& stop);

} // namespace commission
