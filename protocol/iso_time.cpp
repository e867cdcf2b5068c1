// SPDX-License-Identifier: GPL-3.0-or-later
#include "iso_time.h"

#include <cstdio>
#include <cstring>
#include <ctime>

int WriteIsoTime(int64_t epochUs, char (&text)[ISO_TIME_SIZE]) {
    // Floor division: a time before the epoch still has its milliseconds counted forwards.
    const int64_t seconds = epochUs >= 0 ? epochUs / 1000000 : (epochUs - 999999) / 1000000;
    // Stays within 0..999 because the seconds were floored: -1 microsecond gives second -1 and 999
    // milliseconds.
    const int millis = static_cast<int>((epochUs - seconds * 1000000) / 1000);
    const auto when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) {
        text[0] = '\0';
        return 0;
    }
    // Seconds east of UTC become minutes. The sign is printed separately from the magnitude, so an
    // offset such as -00:30, whose hour part is 0, keeps its minus.
    const long offset = local.tm_gmtoff / 60;
    const long offsetAbs = offset < 0 ? -offset : offset;
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                     local.tm_min, local.tm_sec, millis, offset < 0 ? '-' : '+', offsetAbs / 60,
                                     offsetAbs % 60);
    // snprintf returns the length the full text would have had, so a text that was cut is dropped
    // whole.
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

// Formats in full once per second; further calls within that second overwrite three digits in the
// text kept from the last full write.
std::string_view IsoTimeWriter::Write(std::chrono::system_clock::time_point when) {
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    const int64_t second = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
    const int millis = static_cast<int>((us - second * 1000000) / 1000);
    // A position of 0 means there are no digits to overwrite, as on the first call or after a
    // failed write, so the full path is tried again.
    if (second != m_second || m_millisAt == 0) {
        m_length = WriteIsoTime(us, m_text);
        const char* dot = static_cast<const char*>(std::memchr(m_text, '.', static_cast<size_t>(m_length)));
        // Accepted only when three characters follow the point inside the text, which keeps the
        // writes below within it.
        m_millisAt = dot != nullptr && dot + 4 <= m_text + m_length ? static_cast<int>(dot - m_text) + 1 : 0;
        m_second = second;
        return {m_text, static_cast<size_t>(m_length)};
    }
    m_text[m_millisAt] = static_cast<char>('0' + millis / 100);
    m_text[m_millisAt + 1] = static_cast<char>('0' + millis / 10 % 10);
    m_text[m_millisAt + 2] = static_cast<char>('0' + millis % 10);
    return {m_text, static_cast<size_t>(m_length)};
}
