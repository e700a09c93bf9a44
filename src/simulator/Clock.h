#pragma once
// The clock the simulator times its links by: monotonic, so that a change of the time of day
// neither holds back nor hastens an answer.

#include <chrono>

namespace simulator {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

} // namespace simulator
