// SPDX-License-Identifier: GPL-3.0-or-later
#include "log.h"

#include <cstdio>
#include <mutex>

void LogLine(LogLevel level, const std::string& text) {
    static std::mutex lock;
    const std::lock_guard guard(lock);
    std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), text.c_str());
    std::fflush(stderr);
}
