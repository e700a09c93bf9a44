/*
 * Runs commission::audit over a cabinet and prints its rows either as a table or as JSON, while
 * err shows a progress line for each bus. One Findings is made for each bus before the audit
 * starts: with --scan-added, that bus's scan callback fills it, and the draw callback reads its
 * snapshot to show the sweep's progress. The exit status is 2 for a cabinet that does not load and
 * kInterruptedStatus after an interrupt. It is 1 when the report lists polled lines or lost ports,
 * or when any row is not "ok", and 0 otherwise.
 */
#include "vordctl/Audit.h"

#include "commission/Audit.h"
#include "commission/Buses.h"
#include "commission/Sweep.h"
#include "device/ConfigurationText.h"
#include "plan/Cabinet.h"
#include "text/Failure.h"
#include "text/Integer.h"
#include "text/Json.h"
#include "text/Utf8.h"
#include "vordctl/Advice.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Progress.h"
#include "vordctl/Reach.h"

#include <algorithm>
#include <memory>
#include <ostream>

namespace vordctl {

using commission::AuditBusProgress;
using commission::AuditRow;
using commission::BusProgress;
using commission::Findings;
using commission::SweepRules;
using commission::wide;

namespace {

// Every cabinet fault is found before a module is touched, and is the command line's.
constexpr int kBadCabinetStatus = 2;

// What the row's status stands on, an item a line.
std::vector<std::string> detailsOf(const AuditRow& row) {
    // The details come in a fixed order: the row's message, then each field where module and file
    // disagree, then each input outside its range.
    std::vector<std::string> details;
    if (!row.message.empty())
        details.push_back(row.message);
    for (const auto& f : row.fields)
        details.push_back(f.name + ": module " + f.module + ", file " + f.file);
    for (const auto& i : row.inputs)
        details.push_back(device::channelName(i.channel) + " = " + std::to_string(i.value) +
                          ", outside " + std::to_string(i.low) + " to " + std::to_string(i.high));
    return details;
}

std::string auditJson(const plan::Cabinet& cabinet, const std::vector<AuditRow>& rows) {
    // The JSON is built by hand, with every text passed through jsonString; a comma goes before
    // each item except the first.
    std::string out = "{\n  \"cabinet\": " + text::jsonString(cabinet.name) + ",\n  \"modules\": [";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const AuditRow& row = rows[r];
        out += std::string(r ? "," : "") + "\n    {\"tag\": " + text::jsonString(row.tag) +
               ", \"bus\": " + text::jsonString(row.bus) +
               ", \"address\": " + std::to_string(row.address) +
               ", \"status\": " + text::jsonString(row.status) + ", \"fields\": [";
        for (std::size_t i = 0; i < row.fields.size(); ++i)
            out += std::string(i ? ", " : "") +
                   "{\"name\": " + text::jsonString(row.fields[i].name) +
                   ", \"module\": " + text::jsonString(row.fields[i].module) +
                   ", \"file\": " + text::jsonString(row.fields[i].file) + "}";
        out += "], \"inputs\": [";
        for (std::size_t i = 0; i < row.inputs.size(); ++i)
            out += std::string(i ? ", " : "") +
                   "{\"channel\": " + text::jsonString(device::channelName(row.inputs[i].channel)) +
                   ", \"value\": " + std::to_string(row.inputs[i].value) +
                   ", \"low\": " + std::to_string(row.inputs[i].low) +
                   ", \"high\": " + std::to_string(row.inputs[i].high) + "}";
        out += "], \"message\": " + text::jsonString(row.message) + "}";
    }
    // With no rows, the array closes on its own line as "modules": [] instead of leaving an empty
    // indented line.
    out += rows.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

// A row's line holds its tag, bus, address and status; what the status stands on follows,
// indented, each item broken at the spaces to fit a terminal of kTableWidth columns.
constexpr std::size_t kTableWidth = 80;
constexpr std::string_view kDetailIndent = "    ";
constexpr std::string_view kCarriedIndent = "      ";

void printWrapped(std::ostream& out, const std::string& item) {
    std::string_view rest = item;
    std::string_view indent = kDetailIndent;
    while (!rest.empty()) {
        const std::size_t room = kTableWidth - indent.size();
        std::size_t cut = rest.size();
        if (rest.size() > room) {
            cut = rest.rfind(' ', room);
            if (cut == std::string_view::npos || cut == 0)
                cut = std::min(rest.size(), rest.find(' ', room)); // a word longer than a line
        }
        out << indent << rest.substr(0, cut) << "\n";
        rest.remove_prefix(cut);
        // The spaces at the cut are dropped so that the carried line starts at its indent.
        while (rest.starts_with(' '))
            rest.remove_prefix(1);
        indent = kCarriedIndent;
    }
}

void printTable(std::ostream& out, const std::vector<AuditRow>& rows) {
    const std::vector<std::string> heads{"TAG", "BUS", "ADDRESS", "STATUS"};
    std::vector<std::size_t> widths;
    for (const auto& h : heads)
        widths.push_back(h.size());
    for (const auto& row : rows) {
        // Only TAG and BUS widen to fit their rows. ADDRESS keeps its head's width, and STATUS is
        // last, so it is never padded.
        widths[0] = std::max(widths[0], row.tag.size());
        widths[1] = std::max(widths[1], row.bus.size());
    }
    const auto pad = [](const std::string& text, std::size_t width) {
        // The std::min keeps a text wider than its column from underflowing the unsigned
        // subtraction; such a text still gets its two spaces.
        return text + std::string(width - std::min(width, text.size()) + 2, ' ');
    };
    out << pad(heads[0], widths[0]) << pad(heads[1], widths[1]) << pad(heads[2], widths[2])
        << heads[3] << "\n";
    for (const auto& row : rows) {
        // An empty tag shows as "-"; the column is at least the 3 characters of "TAG", so the dash
        // fits.
        out << pad(row.tag.empty() ? "-" : row.tag, widths[0]) << pad(row.bus, widths[1])
            << pad(std::to_string(row.address), widths[2]) << row.status << "\n";
        for (const auto& item : detailsOf(row))
            printWrapped(out, item);
    }
}

// The sweep's addresses are answeringAddresses' own: every one a module can have.
std::string scanProgress(const std::string& bus, const BusProgress& p) {
    // A default SweepRules holds the full address range. The max shows the range's start before
    // the sweep has reached any address.
    const SweepRules all;
    return bus + ": looking for modules the cabinet does not name, address " +
           std::to_string(std::max(p.address, all.from)) + " of " + std::to_string(all.from) +
           " to " + std::to_string(all.to) + ", " + timeLeftText(p.left) + " left";
}

// A bus's line for where its work stands; while it sweeps, the sweep's own progress.
std::string busLine(const plan::CabinetBus& bus, const AuditBusProgress& step,
                    const Findings& scan) {
    switch (step.step) {
    case AuditBusProgress::Step::Starting:
        return bus.name + ": starting";
    case AuditBusProgress::Step::Asking:
        return moduleProgress(bus.name, step.tag, step.index, step.count);
    case AuditBusProgress::Step::Scanning:
        // Each bus's Findings was made for a single bus, so its progress has exactly one entry.
        return scanProgress(bus.name, scan.snapshot().progress[0]);
    case AuditBusProgress::Step::Done:
        break;
    }
    return bus.name + ": done";
}

} // namespace

int auditCommand(const GlobalOptions& global, const AuditOptions& options, Streams streams) {
    auto loaded = plan::loadCabinet(options.cabinet);
    if (!loaded) {
        streams.err << "vordctl audit: " << loaded.problem() << "\n";
        return kBadCabinetStatus;
    }
    const plan::Cabinet& cabinet = loaded->cabinet;
    const InterruptWatch watch;
    ProgressLines progress(streams.err, streams.errIsTerminal);
    // Each bus's sweep for modules the cabinet does not name, its progress read from here.
    std::vector<std::unique_ptr<Findings>> scans;
    for (std::size_t b = 0; b < cabinet.buses.size(); ++b)
        scans.push_back(std::make_unique<Findings>(1, std::nullopt));
    commission::AuditChoices choices;
    choices.timeoutMilliseconds = global.timeout;
    choices.silenceAdvice = kSilenceAdvice;
    choices.progressEvery = kProgressRefresh;
    choices.listenFirst = listenFirstOf(global);
    choices.reconnect = reconnectOf(global);
    if (options.scanAdded)
        choices.scanBus = [&](std::size_t b, const plan::CabinetBus& bus) {
            return commission::answeringAddresses(bus,
                                                  global.timeout.value_or(kScanTimeoutMilliseconds),
                                                  *scans[b], [] { return interrupted != 0; });
        };
    // Takes one step for each bus in cabinet order, so index b matches both cabinet.buses and
    // scans.
    const auto draw = [&](const std::vector<AuditBusProgress>& steps) {
        std::vector<std::string> shown;
        for (std::size_t b = 0; b < steps.size(); ++b)
            shown.push_back(busLine(cabinet.buses[b], steps[b], *scans[b]));
        progress.draw(shown);
    };
    const auto report = commission::audit(choices, *loaded, draw, [] { return interrupted != 0; });
    const auto& rows = report.rows;
    // The progress lines are cleared before the results so that the two are not mixed on a
    // terminal.
    progress.clear();
    // The rows are printed even after an interrupt, so whatever was found is shown before the
    // interrupted status.
    if (options.json)
        streams.out << auditJson(cabinet, rows) << std::flush;
    else
        printTable(streams.out, rows);
    // An interrupt returns before the polled-line and lost-port messages, which may then be
    // incomplete.
    if (interrupted) {
        streams.err << "vordctl audit: interrupted\n";
        return kInterruptedStatus;
    }
    for (const std::string& polled : report.polledLines)
        streams.err << "vordctl audit: " << polled << "\n";
    for (const std::string& lost : report.lostPorts)
        streams.err << "vordctl audit: " << lost << "\n";
    if (!report.polledLines.empty() || !report.lostPorts.empty())
        return 1;
    // A cabinet with no rows counts as all ok.
    const bool allOk = std::all_of(rows.begin(), rows.end(),
                                   [](const AuditRow& row) { return row.status == "ok"; });
    return allOk ? 0 : 1;
}

} // namespace vordctl
