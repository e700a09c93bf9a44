/*
 * Formats the current system time as an RFC 3339 stamp in UTC, with or without a millisecond part.
 */
#include "vordctl/Clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vordctl {

// RFC 3339 in UTC, to the second ("2026-12-17T06:55:01Z") or the millisecond
// ("2026-12-17T06:55:01.123Z").
std::string rfc3339Now(bool milliseconds) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    // gmtime_r is the POSIX reentrant form, so it fills the local utc rather than a shared buffer.
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    if (!milliseconds)
        return std::string(text) + "Z";
    // The milliseconds since the epoch, taken modulo 1000, give the fraction of the current
    // second. A count ending in 045 gives 45, which %03d prints as ".045".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%s.%03dZ", text, static_cast<int>(millis));
    return stamp;
}

} // namespace vordctl
