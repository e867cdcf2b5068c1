// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the gateway's own files (its configuration, a password file) whole, without ever
// waiting on what is no plain file: a FIFO, a directory or a device is refused at once.
#pragma once

#include <string>

// The whole of path in *text. False with "PATH: reason" in *error: the system's reason
// ("No such file or directory", "Permission denied") or what kind of node it is.
[[nodiscard]] bool ReadPlainFile(const std::string& path, std::string* text, std::string* error);
