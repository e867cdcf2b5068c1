// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the gateway's own files (its configuration, a password file) whole, without ever
// waiting on what is no plain file: a FIFO, a directory or a device is refused at once.
#pragma once

#include <string>

#include <sys/types.h>

// How long a file may be and what it is called when it is longer ("a configuration").
struct PlainFileBound {
    off_t largest = 4 << 20; // far beyond any configuration; a wrong path to a big file ends early
    const char* kind = "a configuration";
};

// The whole of path in *text. False with "PATH: reason" in *error: the system's reason
// ("No such file or directory", "Permission denied"), what kind of node it is, or its length.
// *missing (when given) tells a path where nothing is from a file that cannot be read.
[[nodiscard]] bool ReadPlainFile(const std::string& path, std::string* text, std::string* error,
                                 PlainFileBound bound = {}, bool* missing = nullptr);
