#include "vordctl/Audit.h"

#include "commission/Buses.h"
#include "commission/Module.h"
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

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>

namespace vordctl {

using commission::answeredStatus;
using commission::BusProgress;
using commission::Findings;
using commission::Module;
using commission::ModuleConfiguration;
using commission::onEveryBus;
using commission::SweepRules;
using commission::typeMismatch;
using commission::wide;

namespace {

// Every cabinet fault is found before a module is touched, and is the command line's.
constexpr int kBadCabinetStatus = 2;

struct FieldDifference {
    std::string name, module, file;
};

struct InputCheck {
    int channel;
    std::int32_t value, low, high;
};

struct AuditRow {
    std::string tag, bus;
    int address = 0;
    std::string status = "ok";
    std::vector<FieldDifference> fields;
    std::vector<InputCheck> inputs; // those out of their range
    std::string message;
};

void auditModule(Module& module, const plan::CabinetModule& planned,
                 const plan::PlannedConfiguration& configuration, AuditRow& row) {
    module.setAddress(planned.address);
    ModuleConfiguration read;
    try {
        read = module.readConfiguration();
    } catch (const text::Failure& failure) {
        row.status = module.lastFailureWasSilence() ? "missing" : "failed";
        row.message = text::toUtf8(failure.message());
        return;
    }
    const int type = read.bytes[device::kConfigurationImageLength];
    const int revision = read.bytes[device::kConfigurationImageLength + 1];
    const std::string mismatch = typeMismatch(planned, type, revision);
    for (const std::size_t i : plan::differingFields(configuration.image, read.bytes))
        row.fields.push_back({device::qualifiedName(device::configurationFields()[i]),
                              text::toUtf8(read.texts[i]),
                              text::toUtf8(configuration.file.texts[i])});
    try {
        if (planned.outputs)
            module.setOutputs(*planned.outputs);
        if (!planned.inputs.empty()) {
            const auto values = module.readInputs();
            for (const plan::InputRange& range : planned.inputs) {
                const std::int32_t value = values[static_cast<std::size_t>(range.channel)];
                if (value < range.low || value > range.high)
                    row.inputs.push_back({range.channel, value, range.low, range.high});
            }
        }
    } catch (const text::Failure& failure) {
        row.status = "failed";
        row.message = text::toUtf8(failure.message());
        return;
    }
    row.status = answeredStatus(!mismatch.empty(), !row.fields.empty(), !row.inputs.empty());
    if (!mismatch.empty())
        row.message = mismatch;
}

// What the row's status stands on, an item a line.
std::vector<std::string> detailsOf(const AuditRow& row) {
    std::vector<std::string> details;
    if (!row.message.empty())
        details.push_back(row.message);
    for (const auto& f : row.fields)
        details.push_back(f.name + ": module " + f.module + ", file " + f.file);
    for (const auto& i : row.inputs)
        details.push_back(device::channelName(i.channel) + " = " + std::to_string(i.value) + ", outside " +
                          std::to_string(i.low) + " to " + std::to_string(i.high));
    return details;
}

std::string auditJson(const plan::Cabinet& cabinet, const std::vector<AuditRow>& rows) {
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
        widths[0] = std::max(widths[0], row.tag.size());
        widths[1] = std::max(widths[1], row.bus.size());
    }
    const auto pad = [](const std::string& text, std::size_t width) {
        return text + std::string(width - std::min(width, text.size()) + 2, ' ');
    };
    out << pad(heads[0], widths[0]) << pad(heads[1], widths[1]) << pad(heads[2], widths[2])
        << heads[3] << "\n";
    for (const auto& row : rows) {
        out << pad(row.tag.empty() ? "-" : row.tag, widths[0]) << pad(row.bus, widths[1])
            << pad(std::to_string(row.address), widths[2]) << row.status << "\n";
        for (const auto& item : detailsOf(row))
            printWrapped(out, item);
    }
}

void auditBus(const plan::Cabinet& cabinet, const plan::CabinetBus& bus,
              const plan::LoadedCabinet& loaded, const Options& options,
              std::vector<AuditRow>& rows, BusLines& lines, std::size_t b) {
    std::optional<Module> module;
    const auto onBus = commission::busesOf(cabinet)[b].modules;
    for (std::size_t i = 0; i < onBus.size(); ++i) {
        const std::size_t m = onBus[i];
        const plan::CabinetModule& planned = cabinet.modules[m];
        AuditRow& row = rows[m];
        row.tag = planned.tag;
        row.bus = planned.bus;
        row.address = planned.address;
        if (interrupted) {
            row.status = "failed";
            row.message = "not asked: interrupted";
            continue;
        }
        lines.set(b, moduleProgress(bus.name, planned.tag, i, onBus.size()));
        try {
            if (!module)
                module.emplace(wide(bus.connection), planned.address, options.timeout,
                               std::u16string(kSilenceAdvice));
            auditModule(*module, planned, loaded.configurations[m], row);
        } catch (const text::Failure& failure) {
            row.status = "failed";
            row.message = text::toUtf8(failure.message());
        }
    }
}

std::vector<AuditRow> addedModules(const plan::Cabinet& cabinet, const plan::CabinetBus& bus,
                                   const std::vector<int>& answering) {
    std::vector<AuditRow> added;
    for (const int address : answering) {
        const bool named =
            std::any_of(cabinet.modules.begin(), cabinet.modules.end(),
                        [&](const auto& m) { return m.bus == bus.name && m.address == address; });
        if (!named)
            added.push_back({"",
                             bus.name,
                             address,
                             "added",
                             {},
                             {},
                             "a module answers here that the cabinet does not name"});
    }
    return added;
}

// The sweep's addresses are answeringAddresses' own: every one a module can have.
std::string scanProgress(const std::string& bus, const BusProgress& p) {
    const SweepRules all;
    return bus + ": looking for modules the cabinet does not name, address " +
           std::to_string(std::max(p.address, all.from)) + " of " + std::to_string(all.from) +
           " to " + std::to_string(all.to) + ", " + timeLeftText(p.left) + " left";
}

} // namespace

int auditCommand(const Options& options, Streams streams) {
    auto loaded = plan::loadCabinet(options.cabinet);
    if (!loaded) {
        streams.err << "vordctl audit: " << loaded.problem() << "\n";
        return kBadCabinetStatus;
    }
    const plan::Cabinet& cabinet = loaded->cabinet;
    std::vector<AuditRow> rows(cabinet.modules.size());
    std::vector<std::vector<AuditRow>> added(cabinet.buses.size());
    const InterruptWatch watch;
    ProgressLines progress(streams.err, streams.errIsTerminal);
    BusLines lines(cabinet.buses.size());
    for (std::size_t b = 0; b < cabinet.buses.size(); ++b)
        lines.set(b, cabinet.buses[b].name + ": starting");
    // Each bus's sweep for modules the cabinet does not name, its progress read from here.
    std::vector<std::unique_ptr<Findings>> scans;
    std::vector<std::atomic<bool>> scanning(cabinet.buses.size());
    for (std::size_t b = 0; b < cabinet.buses.size(); ++b)
        scans.push_back(std::make_unique<Findings>(1, std::nullopt));
    const auto busWork = [&](std::size_t b) {
        const plan::CabinetBus& bus = cabinet.buses[b];
        auditBus(cabinet, bus, *loaded, options, rows, lines, b);
        // The link is the sweep's alone once the modules' is closed.
        if (options.scanAdded && !interrupted) {
            scanning[b] = true;
            added[b] = addedModules(
                cabinet, bus,
                commission::answeringAddresses(
                    bus, options.timeout.value_or(kScanTimeoutMilliseconds), *scans[b],
                    [] { return interrupted != 0; }));
            scanning[b] = false;
        }
        lines.set(b, bus.name + ": done");
    };
    onEveryBus(
        cabinet.buses.size(), busWork,
        [&] {
            auto shown = lines.lines();
            for (std::size_t b = 0; b < shown.size(); ++b)
                if (scanning[b])
                    shown[b] =
                        scanProgress(cabinet.buses[b].name, scans[b]->snapshot().progress[0]);
            progress.draw(shown);
        },
        kProgressRefresh);
    progress.clear();
    for (auto& bus : added)
        rows.insert(rows.end(), bus.begin(), bus.end());
    if (options.json)
        streams.out << auditJson(cabinet, rows) << std::flush;
    else
        printTable(streams.out, rows);
    if (interrupted) {
        streams.err << "vordctl audit: interrupted\n";
        return kInterruptedStatus;
    }
    const bool allOk = std::all_of(rows.begin(), rows.end(),
                                   [](const AuditRow& row) { return row.status == "ok"; });
    return allOk ? 0 : 1;
}

} // namespace vordctl
