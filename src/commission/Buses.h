#pragma once
// What the cabinet jobs share to reach every bus of a cabinet at once.

#include "plan/Cabinet.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace commission {

// Runs `work(bus)` for every bus at once, each on a thread of its own with the component
// services' apartment that a module needs.
void onEveryBus(std::size_t buses, const std::function<void(std::size_t)>& work);
// As above, with `tick` called on this thread every `every` until all have ended.
void onEveryBus(std::size_t buses, const std::function<void(std::size_t)>& work,
                const std::function<void()>& tick, std::chrono::milliseconds every);

// A bus of the cabinet with the modules on it, both as indices into the cabinet, in the order
// of the file.
struct BusModules {
    std::size_t bus;
    std::vector<std::size_t> modules;
};
// Every bus of the cabinet, in the order of the file, a bus without modules too.
std::vector<BusModules> busesOf(const plan::Cabinet& cabinet);

// A UTF-8 text of the cabinet file as the driver takes it; the cabinet has checked it.
std::u16string wide(const std::string& text);

// What is wrong with a module's bytes 128 and 129 (`type`, `revision`) for what `source` gives
// ("the cabinet asks"), where no value asks for nothing: "type 18 revision 1, where SOURCE type
// 19"; empty when they are what it gives.
std::string typeMismatch(std::optional<int> wantedType, std::optional<int> wantedRevision, int type,
                         int revision, const std::string& source);
// The same for the cabinet's module, worded for its row.
std::string typeMismatch(const plan::CabinetModule& planned, int type, int revision);

// The status of a module that answered, the worst that holds; "ok" when none does.
std::string answeredStatus(bool wrongType, bool differs, bool inputsOutOfRange);

} // namespace commission
