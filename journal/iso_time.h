// The time of a reading as programs outside this one take it.
#pragma once

#include <chrono>
#include <string>

// Local time, ISO 8601 with milliseconds and the offset from UTC: 2026-12-12T21:51:50.123+01:00.
[[nodiscard]] std::string IsoTime(std::chrono::system_clock::time_point when);
