#pragma once
// What the cabinet commands share to reach every bus of a cabinet at once.

#include "plan/Cabinet.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vordctl {

// Runs `work(bus)` for every bus at once, each on a thread of its own with the component
// services' apartment that a module needs.
void onEveryBus(std::size_t buses, const std::function<void(std::size_t)>& work);
// As above, with `tick` called on this thread every kProgressRefresh until all have ended.
void onEveryBus(std::size_t buses, const std::function<void(std::size_t)>& work,
                const std::function<void()>& tick);

// The indices of the modules on the bus of that name, in the order of the file.
std::vector<std::size_t> modulesOn(const plan::Cabinet& cabinet, const std::string& bus);
// A bus's progress line while it asks its modules: the one at `index` of `count`.
std::string moduleProgress(const std::string& bus, const std::string& tag, std::size_t index,
                           std::size_t count);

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

} // namespace vordctl
