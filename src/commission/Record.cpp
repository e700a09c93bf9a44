/*
 * Records a cabinet. onEveryBus handles the buses, and on each bus the modules are asked one after
 * another over a single Module, made at first use. For each module, block 1 is read and compared
 * with the planned image, the planned outputs are set, and the inputs are sampled for the chosen
 * seconds. Each channel's least, mean and most are then checked against the planned ranges. Every
 * driver call goes through a TimedLink, which times it and counts failures for the row's link
 * figures. Rows are filled at the module's index in the file, and takeRecord sizes the list before
 * any bus starts.
 */
#include "commission/Record.h"

#include "Version.h"
#include "commission/Buses.h"
#include "commission/Clock.h"
#include "commission/Module.h"
#include "commission/RecordJson.h"
#include "device/ConfigurationText.h"
#include "text/Failure.h"
#include "text/Utf8.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace commission {

namespace {

// Enough points for a plot an operator can read, few enough for a page that prints.
constexpr auto kSamplePeriod = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

class TimedLink {
public:
    // Each call is timed whether it returns or throws, and a throw is passed on unchanged, so the
    // callers' catch blocks still see the failure.
    template <typename Call> auto operator()(Call call) {
        const auto start = Clock::now();
        try {
            auto result = call();
            note(start, false);
            return result;
        } catch (...) {
            note(start, true);
            throw;
        }
    }
    LinkFigures figures() const {
        LinkFigures figures;
        figures.exchanges = static_cast<int>(times_.size());
        figures.failures = failures_;
        if (times_.empty())
            return figures;
        auto sorted = times_;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t half = sorted.size() / 2;
        // For 3, 1, 2, 4 ms, sorted 1, 2, 3, 4 with half 2, the count is even and the median is (2
        // + 3) / 2 = 2.5; for an odd count it is the middle element.
        figures.medianMs = sorted.size() % 2 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
        figures.largestMs = sorted.back();
        // Kept as the record keeps it, so that the page made now and the page made again agree.
        figures.medianMs = keptAs(figures.medianMs, 3);
        figures.largestMs = keptAs(figures.largestMs, 3);
        return figures;
    }

private:
    void note(Clock::time_point start, bool failed) {
        // Stored as milliseconds in double, measured on the steady clock.
        times_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        failures_ += failed ? 1 : 0;
    }
    std::vector<double> times_;
    int failures_ = 0;
};

// Every kSamplePeriod from the start for `seconds`, at least once; a reading that takes
// longer than the period lets the times it covered pass.
void readSamples(Module& module, TimedLink& link, double seconds, const std::function<bool()>& stop,
                 RecordModule& row) {
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // due starts at start, so the first reading is taken at once; stop is asked before each
    // reading.
    for (auto due = start; !stop();) {
        std::this_thread::sleep_until(due);
        row.samples.push_back(link([&] { return module.readInputs(); }));
        const auto now = Clock::now();
        // Updated after every reading, so a stop partway leaves a true count and elapsed time.
        row.sampled = Sampling{static_cast<int>(row.samples.size()),
                               keptAs(std::chrono::duration<double>(now - start).count(), 3)};
        // Skips the slots that a slow reading overlapped: a reading from 0 ending at 120 ms moves
        // due from 0 through 50 and 100 to 150.
        while (due <= now)
            due += kSamplePeriod;
        // The end is checked only after a reading, so zero seconds still gives one sample; with 1
        // s and fast readings, samples fall at 0, 50, …, 950 ms and due 1000 ends it, giving 20.
        if (due >= end)
            break;
    }
}

// Per channel the least, the mean and the most of the samples; none without samples.
std::vector<ChannelFigures> channelFigures(const std::vector<InputSample>& samples) {
    std::vector<ChannelFigures> channels;
    if (samples.empty()) // stopped: nothing is kept
        return channels;
    for (std::size_t k = 0; k < device::kInputCount; ++k) {
        // least starts at the largest int32 and most at the smallest, so the first sample sets
        // both.
        ChannelFigures figures{std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::min(), 0};
        double sum = 0;
        for (const auto& sample : samples) {
            figures.least = std::min(figures.least, sample[k]);
            figures.most = std::max(figures.most, sample[k]);
            // Summing in double keeps many large readings from overflowing int32.
            sum += sample[k];
        }
        figures.mean = keptAs(sum / static_cast<double>(samples.size()), 2);
        channels.push_back(figures);
    }
    return channels;
}

void compareFields(const plan::PlannedConfiguration& configuration, const ModuleConfiguration& read,
                   RecordModule& row) {
    const auto differing = plan::differingFields(configuration.image, read.bytes);
    // Every field gets a row with the read text, the planned text and whether the plan's image and
    // the read bytes differ there.
    for (std::size_t i = 0; i < device::kConfigurationFieldCount; ++i)
        row.fields.push_back({device::qualifiedName(device::configurationFields()[i]),
                              text::toUtf8(read.texts[i]),
                              text::toUtf8(configuration.file.texts[i]),
                              std::find(differing.begin(), differing.end(), i) != differing.end()});
}

void checkRanges(const plan::CabinetModule& planned, RecordModule& row) {
    for (const plan::InputRange& range : planned.inputs) {
        // Without samples there are no channel figures, so no checks are added and none can fail.
        if (row.inputs.empty())
            break;
        // The planned channel indexes the figures directly, so it must lie below
        // device::kInputCount.
        const ChannelFigures& got = row.inputs[static_cast<std::size_t>(range.channel)];
        // It passes only when every sample lay within low and high, both ends included.
        row.checks.push_back({range.channel, range.low, range.high,
                              got.least >= range.low && got.most <= range.high});
    }
}

// Block 1, the outputs, the samples: what a module that answered block 1 gives the record.
void recordAnswering(Module& module, TimedLink& link, const plan::CabinetModule& planned,
                     const plan::PlannedConfiguration& configuration,
                     const ModuleConfiguration& read, double seconds,
                     const std::function<bool()>& stop, RecordModule& row) {
    // The type and revision are the two bytes after the image, block 1's last register.
    row.type = read.bytes[device::kConfigurationImageLength];
    row.revision = read.bytes[device::kConfigurationImageLength + 1];
    compareFields(configuration, read, row);
    // The outputs are set before sampling, so the samples are taken with the planned outputs
    // applied; the lambda returns 0 because TimedLink keeps the call's result.
    if (planned.outputs) {
        link([&] {
            module.setOutputs(*planned.outputs);
            return 0;
        });
        row.outputs.emplace();
        std::copy(planned.outputs->begin(), planned.outputs->end(), row.outputs->begin());
    }
    readSamples(module, link, seconds, stop, row);
    row.inputs = channelFigures(row.samples);
    checkRanges(planned, row);
}

void recordModule(Module& module, const plan::CabinetModule& planned,
                  const plan::PlannedConfiguration& configuration, double seconds,
                  const std::function<bool()>& stop, RecordModule& row) {
    TimedLink link;
    try {
        module.setAddress(planned.address);
        ModuleConfiguration read;
        try {
            read = link([&] { return module.readConfiguration(); });
        } catch (const text::Failure& failure) {
            // A failed block 1 read ends this module: "missing" when nothing answered at all,
            // otherwise "failed"; no outputs are set and no samples are taken.
            row.status = module.lastFailureWasSilence() ? "missing" : "failed";
            row.message = text::toUtf8(failure.message());
            row.link = link.figures();
            return;
        }
        recordAnswering(module, link, planned, configuration, read, seconds, stop, row);
    } catch (const text::Failure& failure) {
        // A failure after block 1 was read, in the outputs or the sampling, also ends the row as
        // failed, and the type check is skipped.
        row.status = "failed";
        row.message = text::toUtf8(failure.message());
        row.link = link.figures();
        return;
    }
    row.link = link.figures();
    // The type and revision were set by recordAnswering, and this line is reached only when it
    // completed.
    const std::string mismatch = typeMismatch(planned, *row.type, *row.revision);
    row.status = answeredStatus(
        !mismatch.empty(),
        std::any_of(row.fields.begin(), row.fields.end(), [](auto& f) { return f.differs; }),
        std::any_of(row.checks.begin(), row.checks.end(), [](auto& c) { return !c.pass; }));
    if (!mismatch.empty())
        row.message = mismatch;
}

// One bus's modules in the order of the file, one exchange at a time, on one link.
void recordBus(const RecordChoices& choices, const plan::LoadedCabinet& loaded,
               const BusModules& onBus, double seconds, const RecordProgress& progress,
               const std::function<bool()>& stop, Record& record) {
    const plan::CabinetBus& bus = loaded.cabinet.buses[onBus.bus];
    // The Module is made once per bus, after guard.check, and reused for every later module; when
    // making it throws, it stays empty and the next module tries again.
    std::optional<Module> module;
    LineGuard guard(choices.listenFirst, stop);
    std::string polled;
    // Rows of modules not reached before stop keep their defaults.
    for (std::size_t i = 0; i < onBus.modules.size() && !stop(); ++i) {
        const std::size_t m = onBus.modules[i];
        const plan::CabinetModule& planned = loaded.cabinet.modules[m];
        if (progress.step)
            progress.step({onBus.bus, false, i, onBus.modules.size(), planned.tag, {}});
        RecordModule& row = record.modules[m];
        row.tag = planned.tag;
        row.bus = planned.bus;
        row.address = planned.address;
        try {
            if (!module) {
                guard.check(bus.connection);
                module.emplace(wide(bus.connection), planned.address, choices.timeoutMilliseconds,
                               choices.silenceAdvice);
            }
            recordModule(*module, planned, loaded.configurations[m], seconds, stop, row);
            // The driver's counts run from the connection onward, so they cover this module's
            // exchanges on the shared link.
            row.counts = module->linkCounts(planned.address);
        } catch (const OtherMasterPolls& failure) {
            row.status = "failed";
            row.message = text::toUtf8(failure.message());
            // The other master's message is kept for the bus's closing progress step.
            polled = row.message;
        } catch (const text::Failure& failure) {
            row.status = "failed";
            row.message = text::toUtf8(failure.message());
        }
    }
    if (progress.step)
        progress.step({onBus.bus, true, 0, onBus.modules.size(), {}, polled});
}

} // namespace

bool toLookAt(const RecordModule& module) {
    // Any status other than "ok", a mismatch or a missing module alike, marks the row to be looked
    // at.
    return module.status != "ok";
}

std::size_t modulesToLookAt(const Record& record) {
    return static_cast<std::size_t>(
        std::count_if(record.modules.begin(), record.modules.end(), toLookAt));
}

Record takeRecord(const RecordChoices& choices, const plan::LoadedCabinet& loaded,
                  const RecordProgress& progress, const std::function<bool()>& stop) {
    const plan::Cabinet& cabinet = loaded.cabinet;
    Record record;
    record.cabinet = cabinet.name;
    record.time = rfc3339Now(false);
    record.version = kVordVersion;
    record.by = choices.by;
    // Rounded before use, so sampling runs for the same seconds that the record shows.
    record.seconds = keptAs(choices.seconds, 3);
    // Sized before the buses start, so each bus fills its modules' rows by index without resizing.
    record.modules.resize(cabinet.modules.size());
    const std::vector<BusModules> buses = busesOf(cabinet);
    onEveryBus(
        buses.size(),
        [&](std::size_t b) {
            recordBus(choices, loaded, buses[b], record.seconds, progress, stop, record);
        },
        [&] {
            if (progress.tick)
                progress.tick();
        },
        progress.every);
    return record;
}

} // namespace commission
