#pragma once
// The time as vordctl's files and lines give it.

#include <string>

namespace vordctl {

// RFC 3339 in UTC, to the second ("2026-12-17T06:55:01Z") or the millisecond
// ("2026-12-17T06:55:01.123Z").
std::string rfc3339Now(bool milliseconds);

} // namespace vordctl
