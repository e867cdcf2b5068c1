// SPDX-License-Identifier: GPL-3.0-or-later
// Which device sits behind a path, to tell after a loss whether what is at the path now is the
// device that went or somebody else's.
//
// Principles of operation:
// - A USB adapter is known by its serial number (with its vendor and product), else by the bus
//   path of the port it is plugged into, both read under /sys/class/tty/NAME/device; a built-in
//   port by its place among the system's devices. A pseudo-terminal has no such record: its
//   identity is empty.
// - A bare /dev/pts/N names whoever holds that number now: the system hands a freed number to
//   the next program that asks, so such a path is never taken again after a loss. A link to it
//   (orvel-sim --link, /dev/serial/by-id/) is resolved again instead.
#pragma once

#include <string>

// The identity of the device at path (links followed), empty when it has none or is absent.
// sysRoot is where sysfs is mounted; tests give a tree of their own.
[[nodiscard]] std::string DeviceIdentity(const std::string& path, const std::string& sysRoot = "/sys");

// Empty when the device now at path may be taken as the one that was lost, whose identity was
// before; else the sentence why not.
[[nodiscard]] std::string ReopenRefusal(const std::string& path, const std::string& before,
                                        const std::string& sysRoot = "/sys");

// True for a path that is itself a pseudo-terminal's slave (/dev/pts/N), not a link to one.
[[nodiscard]] bool IsBarePseudoTerminal(const std::string& path);
