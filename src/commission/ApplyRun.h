#pragma once
// The parts apply, resume and undo share: a module as every phase knows it, the buses with the
// work on each, reaching them all at once, and writing one module through the journal's protocol.

#include "commission/Apply.h"
#include "commission/Journal.h"
#include "commission/Module.h"
#include "commission/Reconnect.h"
#include "device/ConfigurationImage.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace commission {

// A module, and what it is to hold: its target, or for undo what it held before.
struct Unit {
    std::string tag;
    std::string bus;
    std::string connection;
    int address = 1;
    device::ConfigurationImage image{};
    bool lineChange = false;
    // What its bytes 128 and 129 must be: the cabinet's for apply (none: any), what the apply
    // read for resume and undo.
    std::optional<int> type;
    std::optional<int> revision;
};

// "X3.4 (rs485-1, address 2)".
std::string unitName(const Unit& unit);

struct Bus {
    std::string name;
    std::string connection;
    std::vector<std::size_t> units; // every one on it, in the cabinet's order
    std::vector<std::size_t> work;  // those to write, a line change last
};
std::vector<Bus> unitBuses(const std::vector<Unit>& units);
// A module whose line speed changes answers at another setting from then on; the others of its
// bus go first.
void planWork(std::vector<Bus>& buses, const std::vector<Unit>& units,
              const std::function<bool(std::size_t)>& toWrite);

struct Read {
    std::optional<ModuleConfiguration> configuration;
    std::string failure;
};

// The one message of each bus whose port went away, told from the buses' threads.
class LostPorts {
public:
    void add(std::string message);
    std::vector<std::string> messages() const; // in the order told
private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// What every exchange of a run needs.
struct Reach {
    std::optional<int> timeout;
    std::u16string silenceAdvice;
    std::function<bool()> stop;
    ApplyProgress progress;
    // Each bus's line listened to once for the whole run; none: not at all.
    std::shared_ptr<LineGuards> guards;
    // How long a bus's port that went away is waited for.
    ReconnectChoices reconnect;
    // The message of each bus whose port went away and did not come back; none: not kept.
    std::shared_ptr<LostPorts> lost;
};

// The reach of a run from the job's choices: apply's and a journal's alike.
template <class Choices>
Reach reachOf(const Choices& choices, const ApplyProgress& progress,
              const std::function<bool()>& stop) {
    return {choices.timeout,
            choices.silenceAdvice,
            stop,
            progress ? progress : [](const ApplyEvent&) {},
            std::make_shared<LineGuards>(choices.listenFirst, stop),
            choices.reconnect,
            std::make_shared<LostPorts>()};
}

// Runs `Run` (CabinetApply or JournalRun) over `reach`, the ports lost meanwhile in its report.
template <class Run, class... Leading> ApplyReport runReaching(Reach reach, Leading&&... leading) {
    const auto lost = reach.lost;
    ApplyReport report = Run(std::forward<Leading>(leading)..., std::move(reach)).run();
    report.lostPorts = lost->messages();
    return report;
}

std::string failureText(const std::exception& failure);
// The offset of comspeed in block 1.
std::size_t comSpeedOffset();
// The module holds `image`: every byte but the flash-store signature, as a read-back checks.
bool holds(const std::vector<std::uint8_t>& bytes, const device::ConfigurationImage& image);
// Bytes 128 and 129 against the type and revision the module must have; empty when they fit.
std::string kindMismatch(const Unit& unit, const std::vector<std::uint8_t>& bytes, ApplyMode mode);
// Marks each module read whose type or revision is not what it must be; how many. Such a
// module is never written: the bytes meant for another kind of module, or for the module that
// sat there before, would be foreign to it.
std::size_t markForeign(const std::vector<Unit>& units, const std::vector<Read>& reads,
                        ApplyMode mode, std::vector<ModuleReport>& modules);

// The module of `bus` at `firstAddress` reached through its link; null and the reason when it
// cannot be. On the bus's own thread.
std::optional<Module> reachBus(const Bus& bus, int firstAddress, const Reach& reach,
                               std::string& failure);

// Writes one module its image and reads it back, each step through the protocol.
void bringTo(Module& module, const Unit& unit, ModuleReport& result, WriteProtocol& protocol,
             ApplyMode mode, const Reach& reach);

// A module's step on the bus's link, the module made when there is none yet. When the step fails
// because the port went away and the port comes back within the wait, the module is made anew
// and `again` runs in the step's place.
enum class PortTurn {
    Asked,       // the step (or `again`) ran to its end
    Unreachable, // the bus's link cannot be had (`message`), as before the port ever opened
    Gone,        // the port went away and did not come back: `message` names the port, the
                 // module and the `notAsked` after it
};
PortTurn withPort(std::optional<Module>& module, const Bus& bus, const Unit& unit,
                  const Reach& reach, PortWatch& watch, std::size_t notAsked,
                  const std::function<void(Module&)>& step,
                  const std::function<void(Module&)>& again, std::string& message);

// A write cut off when the port went away may or may not have been carried out: the module is
// read back before anything else, and written again only when it does not hold its image.
void afterCut(Module& module, const Unit& unit, ModuleReport& result, WriteProtocol& protocol,
              ApplyMode mode, const Reach& reach);

// Each module of `bus`'s work list brought to its image over `module`, its port watched.
void writeBus(std::optional<Module>& module, const Bus& bus, const std::vector<Unit>& units,
              std::vector<ModuleReport>& results, WriteProtocol& protocol, ApplyMode mode,
              const Reach& reach, PortWatch& watch);

// Each module of each bus's work list read, every bus at once, before anything is written.
std::vector<Read> readWork(const std::vector<Bus>& buses, const std::vector<Unit>& units,
                           const Reach& reach);
// Each module of each bus's work list brought to its image, every bus at once.
void runWork(const std::vector<Bus>& buses, const std::vector<Unit>& units,
             std::vector<ModuleReport>& results, WriteProtocol& protocol, ApplyMode mode,
             const Reach& reach);

// The report's modules, named as the units are.
std::vector<ModuleReport> reportsOf(const std::vector<Unit>& units);
// Every module of `which` verified or the same.
bool allHold(const std::vector<ModuleReport>& results, const std::vector<std::size_t>& which);

} // namespace commission
