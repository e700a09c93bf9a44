#pragma once
// The commissioning record of a cabinet: what every module held, read and answered, kept as
// JSON and shown as a self-contained HTML page that carries that JSON and its SHA-256, so that
// the page can be checked against its own record (docs/record.md).

#include "com/Outcome.h"
#include "device/Blocks.h"
#include "vordctl/Options.h"
#include "vordctl/Streams.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vordctl {

struct RecordField {
    std::string name, module, file; // the module's text and the cabinet file's
    bool differs = false;           // by the values the texts stand for
};

struct ChannelFigures {
    std::int32_t least = 0, most = 0;
    double mean = 0; // as kept in the record: to the hundredth
};

struct ChannelCheck {
    int channel = 0;
    std::int32_t low = 0, high = 0; // the cabinet file's range
    bool pass = false;              // every sample within it
};

struct LinkFigures {
    int exchanges = 0, failures = 0; // driver calls, each timed around
    double medianMs = 0, largestMs = 0;
};

using InputSample = std::array<std::int32_t, device::kInputCount>;

// How the inputs were read: the readings taken and the time from the first one's start to the
// last one's end, which a slow module makes longer than asked.
struct Sampling {
    int readings = 0;
    double spanSeconds = 0; // as kept in the record: to the millisecond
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
};

struct Record {
    std::string cabinet, time, version, by;
    double seconds = 0;
    std::vector<RecordModule> modules;
};

// The record as JSON, one text for one record.
std::string recordJson(const Record& record);
// The record back from that text; the problem for anything else.
com::Outcome<Record> parseRecord(std::string_view json);
// The page, which depends on nothing but the record.
std::string renderPage(const Record& record);
// `text` for HTML text and attribute values: & < > " ' replaced.
std::string htmlEscaped(std::string_view text);

int recordCommand(const Options& options, Streams streams);

} // namespace vordctl
