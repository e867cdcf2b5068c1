// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway --check FILE: the configuration read and judged as the service would, what the
// service's user could not read, the write bounds held against the decimal counts the controllers
// last answered with, and what the gateway would do.
#pragma once

#include <string>

// Prints the description on stdout and the warnings and errors on stderr; the exit status.
[[nodiscard]] int RunCheck(const std::string& path);
