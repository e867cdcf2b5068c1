// SPDX-License-Identifier: GPL-3.0-or-later
// How long a bus thread may be away from its loop before it counts as stalled, from the bus's own
// line settings, and whether the service's watchdog can hold that.
#pragma once

#include <chrono>
#include <string>

#include "config.h"

// A lost or missing device is tried again this often; a bus thread waiting to do so is not
// stalled, so the stall window below is never shorter.
inline constexpr std::chrono::seconds kReopenPause{2};
// "2 s", for the logs that promise the next try.
[[nodiscard]] std::string ReopenPauseText();

// The longest time one request of the bus may take from its start to the next turn of the loop:
// the spacing before it, the request on the wire, the wait for the first byte and the longest
// answer's wire time, with room for the machine being busy; never below the pause between two
// tries of a lost device.
[[nodiscard]] std::chrono::milliseconds LongestTurn(const BusConfig& bus);

// How long the thread may be away before it counts as stalled: twice its longest turn, at least
// 10 s, so that a bus with a long spacing_ms or timeout_ms never looks stalled.
[[nodiscard]] std::chrono::milliseconds StallWindow(const BusConfig& bus);

// The watchdog the service runs under: systemd's WATCHDOG_USEC when it is set (the service
// itself), else the shipped unit's WatchdogSec (for --check from a shell).
[[nodiscard]] std::chrono::microseconds ServiceWatchdog();

// Empty when every bus's stall window fits in the watchdog's interval; else which bus does not,
// and what to change.
[[nodiscard]] std::string WatchdogRefusal(const GatewayConfig& config, std::chrono::microseconds watchdog);
