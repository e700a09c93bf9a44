#pragma once
// What the cabinet commands share to reach every bus of a cabinet at once.

#include <cstddef>
#include <functional>
#include <string>

namespace vordctl {

// Runs `work(bus)` for every bus at once, each on a thread of its own with the component
// services' apartment that a module needs.
void onEveryBus(std::size_t buses, const std::function<void(std::size_t)>& work);

// A UTF-8 text of the cabinet file as the driver takes it; the cabinet has checked it.
std::u16string wide(const std::string& text);

} // namespace vordctl
