#include "line_filler.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

bool FillUntilFull(int fd) {
    static const char noise[4096] = {};
    for (bool took = true; took;) {
        took = false;
        for (size_t chunk : {sizeof noise, size_t(1)}) {
            while (write(fd, noise, chunk) > 0)
                took = true;
            if (errno != EAGAIN)
                return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
