/*
 * Audits a cabinet by running each bus on its own thread through onEveryBus, while the caller's
 * thread reports a snapshot of every bus's step at each progressEvery. auditBus walks a bus's
 * modules over one BusLink, and auditOne makes the module only after its line guard check passes.
 * It asks the module through auditModule and retries when the port came back. Rows for the
 * cabinet's modules are written into slots by module index. Swept additions, polled-line messages
 * and lost-port messages are kept per bus and merged in bus order after every bus is done.
 */
#include "commission/Audit.h"

#include "commission/Buses.h"
#include "commission/Module.h"
#include "device/ConfigurationText.h"
#include "text/Failure.h"
#include "text/Utf8.h"

#include <algorithm>
#include <mutex>

namespace commission {

namespace {

// Each bus's step, set by the bus's own thread and read by the one that waits for them all.
class BusSteps {
public:
    // One slot per bus, each written only by that bus's thread and copied out whole for progress.
    explicit BusSteps(std::size_t buses) : steps_(buses) {}
    void set(std::size_t bus, AuditBusProgress step) {
        const std::lock_guard lock(mutex_);
        steps_[bus] = std::move(step);
    }
    std::vector<AuditBusProgress> steps() const {
        const std::lock_guard lock(mutex_);
        return steps_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<AuditBusProgress> steps_;
};

void fail(AuditRow& row, const text::Failure& failure) {
    row.status = "failed";
    row.message = text::toUtf8(failure.message());
}

void checkInputs(Module& module, const plan::CabinetModule& planned, AuditRow& row) {
    // Outputs are set before the inputs are read, so the reading is taken with them in place. They
    // are set even when there are no inputs to check.
    if (planned.outputs)
        module.setOutputs(*planned.outputs);
    if (planned.inputs.empty())
        return;
    const auto values = module.readInputs();
    for (const plan::InputRange& range : planned.inputs) {
        // Values are indexed by channel; a range is inclusive, so low 4 and high 20 record 21 but
        // not 20.
        const std::int32_t value = values[static_cast<std::size_t>(range.channel)];
        if (value < range.low || value > range.high)
            row.inputs.push_back({range.channel, value, range.low, range.high});
    }
}

void auditModule(Module& module, const plan::CabinetModule& planned,
                 const plan::PlannedConfiguration& configuration, AuditRow& row) {
    // Outside the try, so a failure here reaches auditOne's handler, which decides whether the
    // link failed.
    module.setAddress(planned.address);
    ModuleConfiguration read;
    try {
        read = module.readConfiguration();
    } catch (const text::Failure& failure) {
        fail(row, failure);
        // A silent module is "missing"; any other read failure stays "failed".
        if (module.lastFailureWasSilence())
            row.status = "missing";
        return;
    }
    // Type and revision follow the image in the bytes read.
    const int type = read.bytes[device::kConfigurationImageLength];
    const int revision = read.bytes[device::kConfigurationImageLength + 1];
    const std::string mismatch = typeMismatch(planned, type, revision);
    for (const std::size_t i : plan::differingFields(configuration.image, read.bytes))
        row.fields.push_back({device::qualifiedName(device::configurationFields()[i]),
                              text::toUtf8(read.texts[i]),
                              text::toUtf8(configuration.file.texts[i])});
    try {
        checkInputs(module, planned, row);
    } catch (const text::Failure& failure) {
        fail(row, failure);
        return;
    }
    row.status = answeredStatus(!mismatch.empty(), !row.fields.empty(), !row.inputs.empty());
    if (!mismatch.empty())
        row.message = mismatch;
}

// What a row holds before its module is asked.
void startRow(const plan::CabinetModule& planned, AuditRow& row) {
    // Resets every field, so a retry after the port came back starts from an empty row.
    row = AuditRow{};
    row.tag = planned.tag;
    row.bus = planned.bus;
    row.address = planned.address;
}

// One bus's link for one job: the module, made when first needed, and its port watched.
struct BusLink {
    std::optional<Module> module;
    LineGuard guard;
    PortWatch watch;
    // Stays false when the guard check throws, which tells auditBus that the line may not be sent
    // on.
    bool mayAsk = true;
    std::string polled;
    std::string lost;
};

// One module, asked again when its port went away and came back; false once the port is gone.
bool auditOne(const AuditChoices& choices, const plan::LoadedCabinet& loaded,
              const std::string& connection, std::size_t m, std::size_t notAsked,
              const std::function<bool()>& stop, BusLink& link, AuditRow& row) {
    const plan::CabinetModule& planned = loaded.cabinet.modules[m];
    for (;;) {
        startRow(planned, row);
        bool linkFailed = false;
        try {
            // The guard is checked before each attempt to make the module, including after a
            // reset.
            if (!link.module) {
                link.mayAsk = false;
                link.guard.check(connection);
                link.mayAsk = true;
                link.module.emplace(wide(connection), planned.address, choices.timeoutMilliseconds,
                                    choices.silenceAdvice);
                link.watch.opened();
            }
            link.module->forgetLastFailure();
            auditModule(*link.module, planned, loaded.configurations[m], row);
            linkFailed = link.module->lastFailureWasTheLink();
        } catch (const OtherMasterPolls& failure) {
            fail(row, failure);
            link.polled = row.message;
            return true;
        } catch (const text::Failure& failure) {
            fail(row, failure);
            // A failure before the module existed, while checking the guard or making it, counts
            // as a link failure too.
            linkFailed = !link.module || link.module->lastFailureWasTheLink();
        }
        if (!linkFailed)
            return true;
        // Let go of the line, so that the port can be looked for and opened afresh.
        link.module.reset();
        switch (link.watch.afterFailure(true, stop)) {
        case PortWatch::Fate::Stayed:
            // The port stayed, so the row keeps the failure it already holds.
            return true;
        case PortWatch::Fate::CameBack:
            continue;
        case PortWatch::Fate::Gone:
            row.status = "failed";
            row.message = link.watch.goneMessage(planned.tag, notAsked);
            // Kept as the bus's single lost-port message.
            link.lost = row.message;
            return false;
        }
    }
}

// The bus's modules one after another over one link, closed when they are done; false when
// its line may not be sent on, and then `polled` the message when another master polls it.
bool auditBus(const AuditChoices& choices, const plan::LoadedCabinet& loaded, std::size_t b,
              const std::function<bool()>& stop, std::vector<AuditRow>& rows, BusSteps& steps,
              std::string& polled, std::string& lost) {
    const plan::Cabinet& cabinet = loaded.cabinet;
    const plan::CabinetBus& bus = cabinet.buses[b];
    BusLink link{std::nullopt,
                 LineGuard(choices.listenFirst, stop),
                 PortWatch(bus.connection, choices.reconnect),
                 true,
                 {},
                 {}};
    const auto onBus = busesOf(cabinet)[b].modules;
    for (std::size_t i = 0; i < onBus.size(); ++i) {
        const std::size_t m = onBus[i];
        AuditRow& row = rows[m];
        // Every row of the bus is started, so modules skipped after a stop or a lost port still
        // carry their tag and address.
        startRow(cabinet.modules[m], row);
        if (stop() || link.watch.gone()) {
            row.status = "failed";
            row.message = link.watch.gone() ? link.watch.notAskedText() : "not asked: interrupted";
            continue;
        }
        steps.set(b, {AuditBusProgress::Step::Asking, cabinet.modules[m].tag, i, onBus.size()});
        // notAsked counts the modules after this one on the bus.
        auditOne(choices, loaded, bus.connection, m, onBus.size() - i - 1, stop, link, row);
    }
    polled = link.polled;
    lost = link.lost;
    // A bus with no modules still has its line guard checked, so a polled line is reported and the
    // sweep is skipped.
    if (onBus.empty()) {
        try {
            link.guard.check(bus.connection);
        } catch (const OtherMasterPolls& failure) {
            polled = text::toUtf8(failure.message());
            return false;
        } catch (const text::Failure&) {
            return false; // nothing to show it on but the sweep's own failure
        }
    }
    // Only a bus whose guard passed and whose port is not gone may be swept.
    return link.mayAsk && !link.watch.gone();
}

} // namespace

AuditReport audit(const AuditChoices& choices, const plan::LoadedCabinet& loaded,
                  const AuditProgress& progress, const std::function<bool()>& stop) {
    const plan::Cabinet& cabinet = loaded.cabinet;
    AuditReport report;
    report.rows.resize(cabinet.modules.size());
    // Per-bus vectors let each thread write only its own slot. They are merged below in bus order.
    std::vector<std::vector<AuditRow>> added(cabinet.buses.size());
    BusSteps steps(cabinet.buses.size());
    std::vector<std::string> polled(cabinet.buses.size());
    std::vector<std::string> lost(cabinet.buses.size());
    const auto busWork = [&](std::size_t b) {
        const bool mayAsk =
            auditBus(choices, loaded, b, stop, report.rows, steps, polled[b], lost[b]);
        // The link is the sweep's alone once the modules' is closed.
        if (choices.scanBus && mayAsk && !stop()) {
            steps.set(b, {AuditBusProgress::Step::Scanning, {}, 0, 0});
            const plan::CabinetBus& bus = cabinet.buses[b];
            // Swept rows go to the bus's own list, joined after the module rows once every bus is
            // done.
            added[b] = addedModules(cabinet, bus, choices.scanBus(b, bus));
        }
        // Done is set for every bus, whether it was swept, skipped or stopped.
        steps.set(b, {AuditBusProgress::Step::Done, {}, 0, 0});
    };
    onEveryBus(
        cabinet.buses.size(), busWork,
        [&] {
            if (progress)
                progress(steps.steps());
        },
        choices.progressEvery);
    for (auto& bus : added)
        report.rows.insert(report.rows.end(), bus.begin(), bus.end());
    for (auto& message : polled)
        if (!message.empty())
            report.polledLines.push_back(std::move(message));
    for (auto& message : lost)
        if (!message.empty())
            report.lostPorts.push_back(std::move(message));
    return report;
}

std::vector<AuditRow> addedModules(const plan::Cabinet& cabinet, const plan::CabinetBus& bus,
                                   const std::vector<int>& answering) {
    std::vector<AuditRow> added;
    for (const int address : answering) {
        // An address counts as named only when a cabinet module has the same bus name and address.
        // A repeated address in `answering` yields repeated rows.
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

} // namespace commission
