// SPDX-License-Identifier: GPL-3.0-or-later
// Ctrl+C and SIGTERM for a program that waits on descriptors.
//
// The stop signals stay blocked everywhere except inside Pause and the waits that take
// StopSignalsLetThrough as their mask, which unblock them atomically (ppoll), so a signal can
// never slip in between "check the flag" and "go to sleep". Threads created after InstallInterruptHandling inherit the blocked mask and so never
// take the signals themselves.
#pragma once

#include <signal.h>

#include <chrono>

// Blocks SIGINT and SIGTERM, sets their handler and ignores SIGPIPE (a closed pipe or socket is
// seen as a failed write). Call once, before any thread starts.
void InstallInterruptHandling();

// True once SIGINT or SIGTERM has arrived.
[[nodiscard]] bool Interrupted();

// The signal mask inside a wait, for a wait of another's own (ppoll's mask): the stop signals let
// through. Valid after InstallInterruptHandling.
[[nodiscard]] const sigset_t* StopSignalsLetThrough();

// Sleeps for duration; false when a stop signal cut it short.
bool Pause(std::chrono::microseconds duration);
