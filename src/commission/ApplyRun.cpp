/*
 * Groups units into buses and orders each bus's work so line-speed changes come last. It then
 * reads or writes every bus at once through onEveryBus, each bus with its own PortWatch and a
 * Module made only when first needed. withPort wraps each module's step: on a link failure it
 * drops the module and asks the watch whether the port stayed, came back (then the retry step
 * runs) or is gone. Results go into slots indexed by unit position, and each bus fills only its
 * own units' slots.
 */
#include "commission/ApplyRun.h"

#include "commission/Buses.h"
#include "device/ConfigurationText.h"
#include "text/Failure.h"
#include "text/Utf8.h"

#include <algorithm>

namespace commission {

std::string unitName(const Unit& unit) {
    return unit.tag + " (" + unit.bus + ", address " + std::to_string(unit.address) + ")";
}

// Buses come out in the order their first unit appears, each taking the connection of that first
// unit. Example: units on A, B, A give A{0,2} and B{1}.
std::vector<Bus> unitBuses(const std::vector<Unit>& units) {
    std::vector<Bus> buses;
    for (std::size_t i = 0; i < units.size(); ++i) {
        auto bus = std::find_if(buses.begin(), buses.end(),
                                [&](const Bus& b) { return b.name == units[i].bus; });
        if (bus == buses.end())
            bus = buses.insert(buses.end(), Bus{units[i].bus, units[i].connection, {}, {}});
        bus->units.push_back(i);
    }
    return buses;
}

void planWork(std::vector<Bus>& buses, const std::vector<Unit>& units,
              const std::function<bool(std::size_t)>& toWrite) {
    for (Bus& bus : buses) {
        bus.work.clear();
        // Two passes keep cabinet order within each group while putting line-change units last.
        // Example: units {0 (line change), 1, 2}, all to write, give work {1, 2, 0}.
        for (const bool lineChange : {false, true})
            for (const std::size_t i : bus.units)
                if (units[i].lineChange == lineChange && toWrite(i))
                    bus.work.push_back(i);
    }
}

void LostPorts::add(std::string message) {
    const std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
}

// A copy taken under the lock, so the caller can read it while bus threads still add.
std::vector<std::string> LostPorts::messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
}

// A text::Failure's own message is converted to UTF-8; any other exception gives what().
std::string failureText(const std::exception& failure) {
    if (const auto* ours = dynamic_cast<const text::Failure*>(&failure))
        return text::toUtf8(ours->message());
    return failure.what();
}

// Takes the first field of kind ComSpeed; the field list must hold one.
std::size_t comSpeedOffset() {
    const auto& fields = device::configurationFields();
    return static_cast<std::size_t>(
        std::find_if(fields.begin(), fields.end(), [](const auto& field) {
            return field.kind == device::FieldKind::ComSpeed;
        })->offset);
}

// Bytes past the image, such as the type and revision that follow it, are not compared, and a
// shorter read never holds. With signature offset S and length L, indices S to S+L-1 are skipped.
bool holds(const std::vector<std::uint8_t>& bytes, const device::ConfigurationImage& image) {
    if (bytes.size() < image.size())
        return false;
    constexpr std::size_t kSignatureEnd =
        device::kFlashStoreSignatureOffset + device::kFlashStoreSignature.size();
    for (std::size_t i = 0; i < image.size(); ++i)
        if ((i < device::kFlashStoreSignatureOffset || i >= kSignatureEnd) && bytes[i] != image[i])
            return false;
    return true;
}

std::string kindMismatch(const Unit& unit, const std::vector<std::uint8_t>& bytes, ApplyMode mode) {
    constexpr std::size_t kType = device::kConfigurationImageLength;
    // Type and revision sit right after the image, at kConfigurationImageLength and the byte after
    // it.
    if (bytes.size() < kType + 2)
        return "its type and revision (bytes 128 and 129) were not read";
    // The mode only picks the wording that says where the expected values came from.
    return typeMismatch(unit.type, unit.revision, bytes[kType], bytes[kType + 1],
                        mode == ApplyMode::Apply ? "the cabinet asks" : "the apply read");
}

std::size_t markForeign(const std::vector<Unit>& units, const std::vector<Read>& reads,
                        ApplyMode mode, std::vector<ModuleReport>& modules) {
    std::size_t foreign = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // A unit whose read failed has no configuration and is left as it was, neither counted nor
        // marked.
        if (!reads[i].configuration)
            continue;
        if (std::string mismatch = kindMismatch(units[i], reads[i].configuration->bytes, mode);
            !mismatch.empty()) {
            modules[i].happened = Happened::WrongType;
            modules[i].message = std::move(mismatch);
            ++foreign;
        }
    }
    return foreign;
}

std::optional<Module> reachBus(const Bus& bus, int firstAddress, const Reach& reach,
                               std::string& failure) {
    // Any exception, from the guard check or from making the Module, becomes the failure text and
    // an empty result.
    try {
        const auto connection = text::fromUtf8(bus.connection);
        if (!connection) {
            failure = "the connection text of bus " + bus.name + " is not UTF-8";
            return std::nullopt;
        }
        if (reach.guards)
            reach.guards->check(bus.connection);
        return std::optional<Module>(std::in_place, *connection, firstAddress, reach.timeout,
                                     reach.silenceAdvice);
    } catch (const std::exception& error) {
        failure = failureText(error);
        return std::nullopt;
    }
}

// "writing" is on disk before the write goes out, so that whatever happens next, undo knows the
// module may hold its target; undo writes back what the journal holds, and logs only its end.
void bringTo(Module& module, const Unit& unit, ModuleReport& result, WriteProtocol& protocol,
             ApplyMode mode, const Reach& reach) {
    // Each step has a matching protocol call: writing before the write, written after it, and
    // verified or undone after the read-back. Any exception marks the module Failed and is told
    // through failed. Verified is set only when verifyImage returns normally.
    try {
        module.setAddress(unit.address);
        // Stopping here leaves the result as the caller left it and tells the protocol nothing.
        if (reach.stop())
            return;
        if (mode != ApplyMode::Undo) {
            if (const auto announced = protocol.writing(unit.tag); !announced) {
                result.happened = Happened::Failed;
                result.message = "not written: " + announced.problem();
                return;
            }
        }
        module.writeImage(unit.image);
        // Set before protocol.written, so a throw from that call still reports the module as
        // written.
        result.written = true;
        if (mode != ApplyMode::Undo)
            protocol.written(unit.tag);
        // The image has gone out but is not checked, so the module counts as NotReadBack rather
        // than Verified.
        if (reach.stop()) {
            result.happened = Happened::NotReadBack;
            return;
        }
        module.verifyImage(unit.image);
    } catch (const std::exception& error) {
        result.happened = Happened::Failed;
        result.message = failureText(error);
        protocol.failed(unit.tag, result.message);
        return;
    }
    result.happened = Happened::Verified;
    if (mode == ApplyMode::Undo)
        protocol.undone(unit.tag);
    else
        protocol.verified(unit.tag);
}

PortTurn withPort(std::optional<Module>& module, const Bus& bus, const Unit& unit,
                  const Reach& reach, PortWatch& watch, std::size_t notAsked,
                  const std::function<void(Module&)>& step,
                  const std::function<void(Module&)>& again, std::string& message) {
    // The first turn runs `step` and every later turn runs `again`. A later turn follows only when
    // the port came back.
    for (bool first = true;; first = false) {
        if (!module)
            module = reachBus(bus, unit.address, reach, message);
        // Starts true so that failing to reach the bus counts as a link failure and goes to the
        // watch.
        bool linkFailed = true;
        if (module) {
            watch.opened();
            // Clears the failure left by an earlier step, so the check below sees only this step's
            // outcome.
            module->forgetLastFailure();
            (first ? step : again)(*module);
            linkFailed = module->lastFailureWasTheLink();
        }
        if (!linkFailed)
            return PortTurn::Asked;
        // Let go of the line, so that the port can be looked for and opened afresh.
        const bool reached = module.has_value();
        module.reset();
        switch (watch.afterFailure(true, reach.stop)) {
        case PortWatch::Fate::Stayed:
            // The port is still there, so a reached module keeps the step's own outcome. A bus
            // never reached is Unreachable, with reachBus's message.
            return reached ? PortTurn::Asked : PortTurn::Unreachable;
        case PortWatch::Fate::CameBack:
            // The module was reset above, so the next turn reaches the bus anew before running
            // `again`.
            continue;
        case PortWatch::Fate::Gone:
            break;
        }
        message = watch.goneMessage(unit.tag, notAsked);
        if (reach.lost)
            reach.lost->add(message);
        return PortTurn::Gone;
    }
}

void afterCut(Module& module, const Unit& unit, ModuleReport& result, WriteProtocol& protocol,
              ApplyMode mode, const Reach& reach) {
    // The earlier write was cut, so this reads first, and a failed read fails the module without
    // writing.
    std::vector<std::uint8_t> bytes;
    try {
        module.setAddress(unit.address);
        bytes = module.readConfigurationBytes();
    } catch (const std::exception& error) {
        result.happened = Happened::Failed;
        result.message = failureText(error);
        protocol.failed(unit.tag, result.message);
        return;
    }
    // A store in flash cannot be seen in the bytes: it is asked again.
    const bool toFlash =
        std::equal(device::kFlashStoreSignature.begin(), device::kFlashStoreSignature.end(),
                   unit.image.begin() + device::kFlashStoreSignatureOffset);
    if (toFlash || !holds(bytes, unit.image)) {
        // Its first step's ending is not this one's.
        result.happened = Happened::NotTouched;
        result.message.clear();
        result.written = false;
        bringTo(module, unit, result, protocol, mode, reach);
        return;
    }
    // The module already holds its image, so no second write is sent.
    result.happened = Happened::Verified;
    result.message.clear();
    if (mode == ApplyMode::Undo)
        protocol.undone(unit.tag);
    else
        protocol.verified(unit.tag);
}

void writeBus(std::optional<Module>& module, const Bus& bus, const std::vector<Unit>& units,
              std::vector<ModuleReport>& results, WriteProtocol& protocol, ApplyMode mode,
              const Reach& reach, PortWatch& watch) {
    for (std::size_t k = 0; k < bus.work.size(); ++k) {
        const std::size_t i = bus.work[k];
        // A stop leaves the rest of the work list untouched and sends no ModuleDone for it.
        if (reach.stop())
            break;
        // Once the port is gone, later modules are failed without touching the port.
        if (watch.gone()) {
            results[i].happened = Happened::Failed;
            results[i].message = watch.notAskedText();
        } else {
            std::string message;
            // notAsked counts the work left after this one: with 5 items and k = 1 it is 3.
            const PortTurn turn = withPort(
                module, bus, units[i], reach, watch, bus.work.size() - k - 1,
                [&](Module& m) { bringTo(m, units[i], results[i], protocol, mode, reach); },
                [&](Module& m) { afterCut(m, units[i], results[i], protocol, mode, reach); },
                message);
            if (turn == PortTurn::Unreachable) {
                results[i].happened = Happened::Failed;
                results[i].message = message;
            } else if (turn == PortTurn::Gone) {
                results[i].happened = Happened::Failed;
                // Asked leaves the result bringTo or afterCut set. Gone adds whether the write had
                // gone out.
                results[i].message =
                    message + (results[i].written
                                   ? "; it was written and not read back"
                                   : "; its write got no answer, so whether it holds its "
                                     "configuration is known only once it is read back");
            }
        }
        // Sent for every module handled, including those failed because the port is gone.
        reach.progress({ApplyEvent::Kind::ModuleDone, {}, i});
    }
}

std::vector<Read> readWork(const std::vector<Bus>& buses, const std::vector<Unit>& units,
                           const Reach& reach) {
    // Units outside any work list, or left unread after a stop, keep an empty Read with no
    // configuration and no failure.
    std::vector<Read> reads(units.size());
    onEveryBus(buses.size(), [&](std::size_t b) {
        const Bus& bus = buses[b];
        PortWatch watch(bus.connection, reach.reconnect);
        std::optional<Module> module;
        for (std::size_t k = 0; k < bus.work.size() && !reach.stop(); ++k) {
            const std::size_t i = bus.work[k];
            if (watch.gone()) {
                reads[i].failure = watch.notAskedText();
                continue;
            }
            const auto read = [&](Module& m) {
                // Cleared at each turn so a retry after the port came back drops the earlier
                // turn's failure.
                reads[i] = {};
                try {
                    m.setAddress(units[i].address);
                    reads[i].configuration = m.readConfiguration();
                } catch (const std::exception& error) {
                    reads[i].failure = failureText(error);
                }
            };
            std::string message;
            // The same read serves as step and retry. Any turn other than Asked replaces the
            // failure with withPort's message.
            if (withPort(module, bus, units[i], reach, watch, bus.work.size() - k - 1, read, read,
                         message) != PortTurn::Asked)
                reads[i].failure = message;
        }
    });
    return reads;
}

void runWork(const std::vector<Bus>& buses, const std::vector<Unit>& units,
             std::vector<ModuleReport>& results, WriteProtocol& protocol, ApplyMode mode,
             const Reach& reach) {
    onEveryBus(buses.size(), [&](std::size_t b) {
        // Each bus gets its own watch and module, which live only for that bus's pass.
        PortWatch watch(buses[b].connection, reach.reconnect);
        std::optional<Module> module;
        writeBus(module, buses[b], units, results, protocol, mode, reach, watch);
    });
}

std::vector<ModuleReport> reportsOf(const std::vector<Unit>& units) {
    std::vector<ModuleReport> reports(units.size());
    // Computed once; each report's comSpeedTarget is the image byte at that offset.
    const std::size_t offset = comSpeedOffset();
    for (std::size_t i = 0; i < units.size(); ++i) {
        reports[i].tag = units[i].tag;
        reports[i].bus = units[i].bus;
        reports[i].connection = units[i].connection;
        reports[i].address = units[i].address;
        reports[i].lineChange = units[i].lineChange;
        reports[i].comSpeedTarget = units[i].image[offset];
    }
    return reports;
}

bool allHold(const std::vector<ModuleReport>& results, const std::vector<std::size_t>& which) {
    // An empty `which` holds.
    return std::all_of(which.begin(), which.end(), [&](std::size_t i) {
        return results[i].happened == Happened::Verified || results[i].happened == Happened::Same;
    });
}

} // namespace commission
