// SPDX-License-Identifier: GPL-3.0-or-later
// The one way times are written for people and files: ISO 8601 in the local time zone, with
// milliseconds and the offset from UTC, so that a time read elsewhere (another zone, a summer
// time change in between) still names one instant: "2026-12-13T09:05:03.123+01:00".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int ISO_TIME_SIZE = 32;       // the longest text and its terminator
inline constexpr int ISO_TIME_OF_DAY_AT = 11;  // where "09:05:03.123" starts in it
inline constexpr int ISO_TIME_OF_DAY_LENGTH = 12;

// Writes the time given as microseconds since the epoch. Returns the text's length; an empty text
// (0) when the C library cannot take the time apart.
int WriteIsoTime(int64_t epochUs, char (&text)[ISO_TIME_SIZE]);

// The same for a clock reading, as a string.
[[nodiscard]] std::string IsoTime(std::chrono::system_clock::time_point when);

// The same for one writer of many times a second (a bus thread stamping every reading): the
// local calendar and offset of a second are worked out once, only the milliseconds change within
// it. A change of the process's zone shows from the next second on. Not thread-safe: one per thread.
class IsoTimeWriter {
public:
    // The text stays valid until the next Write.
    [[nodiscard]] std::string_view Write(std::chrono::system_clock::time_point when);

private:
    int64_t m_second = INT64_MIN;
    char m_text[ISO_TIME_SIZE] = {};
    int m_length = 0;
    int m_millisAt = 0; // where the three digits of the milliseconds are in m_text; 0: none
};
