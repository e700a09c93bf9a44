#pragma once
// The time as VORD's files, records and lines give it.

#include <chrono>
#include <string>

namespace commission {

// RFC 3339 in UTC, to the second ("2026-12-17T06:55:01Z") or the millisecond
// ("2026-12-17T06:55:01.123Z").
std::string rfc3339(std::chrono::system_clock::time_point time, bool milliseconds);
std::string rfc3339Now(bool milliseconds);

} // namespace commission
