// SPDX-License-Identifier: GPL-3.0-or-later
// What the service's user may reach. The unit runs the gateway as a dynamic user: a uid made at
// start, owner of no file, in its own group and dialout, with /home, /root and /run/user hidden
// and a /tmp of its own.
#pragma once

#include <string>

// Empty when that user could read path (and search every folder above it); else why not and
// what to change. Files systemd hands over (/run/credentials/...) are the service's by design.
[[nodiscard]] std::string ServiceCannotRead(const std::string& path);

// Why this process may not open the device path that refused it with error (EACCES: the
// device's owner, group and mode; EPERM: the unit's device list), in terms of this process's
// user and groups.
[[nodiscard]] std::string DeviceRefusal(const std::string& path, int error);
