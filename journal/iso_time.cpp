/*
 * Formats a system clock time as local ISO 8601 text, joining the calendar part from strftime with
 * separately computed milliseconds and UTC offset.
 */
#include "iso_time.h"

#include <cstdio>
#include <ctime>

std::string IsoTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    if (millis < 0)
        millis += 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff / 60;
    // The sign is printed on its own, so hours and minutes need the magnitude: -210 minutes
    // becomes -03:30.
    const long offsetAbs = offset < 0 ? -offset : offset;
    char text[96];
    std::snprintf(text, sizeof text, "%s.%03lld%c%02ld:%02ld", stamp, static_cast<long long>(millis),
                  offset < 0 ? '-' : '+', offsetAbs / 60, offsetAbs % 60);
    return text;
}
