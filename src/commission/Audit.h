#pragma once
// A whole cabinet against its file: every module of every bus asked, all buses at once, a row a
// module with the facts its status stands on.

#include "commission/Guard.h"
#include "commission/Reconnect.h"
#include "plan/Cabinet.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace commission {

// A field whose text on the module is not the file's.
struct FieldDifference {
    std::string name;   // the field's qualified name ("AD3.hi")
    std::string module; // its text as read from the module
    std::string file;   // its text in the configuration file
};

// An input outside the range the cabinet gives it.
struct InputOutOfRange {
    int channel = 0;
    std::int32_t value = 0, low = 0, high = 0;
};

struct AuditRow {
    std::string tag; // empty for a module the cabinet does not name
    std::string bus;
    int address = 0;
    // The worst that holds: "ok", "missing" (silent), "failed", "wrong-type", "differs",
    // "inputs-out-of-range" (as answeredStatus rules for a module that answered), or "added".
    std::string status = "ok";
    std::vector<FieldDifference> fields; // for differs
    std::vector<InputOutOfRange> inputs; // for inputs-out-of-range
    // The driver's message for missing and failed, what is wrong with the type for wrong-type,
    // and why for a module not asked or added; empty otherwise.
    std::string message;
};

struct AuditReport {
    // The cabinet's modules in the order of the file, then the added ones, bus by bus.
    std::vector<AuditRow> rows;
    // For each bus whose line another master polls, in the cabinet's order, the message that
    // says so: nothing was sent there, and its modules are failed rows.
    std::vector<std::string> polledLines;
    // For each bus whose port went away and did not come back, in the cabinet's order, the one
    // message that names it, the module it went away at and how many were not asked.
    std::vector<std::string> lostPorts;
};

struct AuditChoices {
    // The answer timeout of every request in ms; none keeps the driver's own.
    std::optional<int> timeoutMilliseconds;
    // The words that follow the message of a module that did not answer; none by default.
    std::u16string silenceAdvice;
    // The addresses that answer on the bus (`bus` its index in the cabinet), asked once the bus's
    // modules are done; empty (the default): no bus is swept and no module is added.
    std::function<std::vector<int>(std::size_t bus, const plan::CabinetBus&)> scanBus;
    // How often the progress is told while the buses work; 100 ms by default.
    std::chrono::milliseconds progressEvery{100};
    // Each bus's line listened to before its first request; another master heard there fails
    // the bus's modules and sweeps nothing.
    ListenFirst listenFirst;
    // How long a bus's port that went away is waited for before its module is asked again.
    ReconnectChoices reconnect;
};

// Where one bus's work stands.
struct AuditBusProgress {
    enum class Step { Starting, Asking, Scanning, Done };
    Step step = Step::Starting;
    std::string tag;       // Asking: the module being asked
    std::size_t index = 0; // Asking: its place among the bus's modules, from 0
    std::size_t count = 0; // Asking: how many modules the bus has
};
// Told on the caller's thread, a fact a bus in the cabinet's order.
using AuditProgress = std::function<void(const std::vector<AuditBusProgress>&)>;

// Asks every module of `cabinet`, each bus on a thread of its own. Once `stop` holds, the
// modules not yet asked are failed rows ("not asked: interrupted") and no bus is swept.
AuditReport audit(const AuditChoices& choices, const plan::LoadedCabinet& cabinet,
                  const AuditProgress& progress, const std::function<bool()>& stop);

// The rows of the addresses in `answering` that the cabinet does not name on `bus`.
std::vector<AuditRow> addedModules(const plan::Cabinet& cabinet, const plan::CabinetBus& bus,
                                   const std::vector<int>& answering);

} // namespace commission
