/*
 * Formats a system-clock time point as RFC 3339 text in UTC, either to the second or with
 * milliseconds; rfc3339Now applies this to the current time.
 */
#include "commission/Clock.h"

#include <cstdio>
#include <ctime>

namespace commission {

std::string rfc3339(std::chrono::system_clock::time_point time, bool milliseconds) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    if (!milliseconds)
        return std::string(text) + "Z";
    // The milliseconds are the epoch count modulo 1000: 1700000000123 ms gives ".123Z".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000;
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%s.%03dZ", text, static_cast<int>(millis));
    return stamp;
}

std::string rfc3339Now(bool milliseconds) {
    return rfc3339(std::chrono::system_clock::now(), milliseconds);
}

} // namespace commission
