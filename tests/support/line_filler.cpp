// SPDX-License-Identifier: GPL-3.0-or-later
#include "line_filler.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

bool FillUntilFull(int fd) {
    static const char noise[4096] = {};
    // The kernel moves held bytes on from a worker of its own, which on a loaded machine can run
    // well after a short pause: the line counts as full only after several pauses in a row found
    // no room at all.
    constexpr int kQuietRoundsNeeded = 5;
    for (int quiet = 0; quiet < kQuietRoundsNeeded;) {
        bool took = false;
        for (size_t chunk : {sizeof noise, size_t(1)}) {
            while (write(fd, noise, chunk) > 0)
                took = true;
            if (errno != EAGAIN)
                return false;
        }
        quiet = took ? 0 : quiet + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
