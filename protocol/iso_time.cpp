// SPDX-License-Identifier: GPL-3.0-or-later
#include "iso_time.h"

#include <cstdio>
#include <ctime>

int WriteIsoTime(int64_t epochUs, char (&text)[ISO_TIME_SIZE]) {
    // Floor division: a time before the epoch still has its milliseconds counted forwards.
    const int64_t seconds = epochUs >= 0 ? epochUs / 1000000 : (epochUs - 999999) / 1000000;
    const int millis = static_cast<int>((epochUs - seconds * 1000000) / 1000);
    const auto when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) {
        text[0] = '\0';
        return 0;
    }
    const long offset = local.tm_gmtoff / 60;
    const long offsetAbs = offset < 0 ? -offset : offset;
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                     local.tm_min, local.tm_sec, millis, offset < 0 ? '-' : '+', offsetAbs / 60,
                                     offsetAbs % 60);
    if (length < 0 || length >= static_cast<int>(sizeof text)) {
        text[0] = '\0';
        return 0;
    }
    return length;
}

std::string IsoTime(std::chrono::system_clock::time_point when) {
    char text[ISO_TIME_SIZE];
    WriteIsoTime(std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count(), text);
    return text;
}
