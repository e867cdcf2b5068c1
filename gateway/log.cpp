// SPDX-License-Identifier: GPL-3.0-or-later
#include "log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace {

// Longest text of a line: a pipe takes a write up to PIPE_BUF whole once poll says it has room.
constexpr size_t kLongestText = 3900;

// Whether all of line went to stderr without waiting on its reader.
bool WriteWithoutWaiting(const std::string& line) {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    int ready = 0;
    do {
        ready = poll(&out, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1 || (out.revents & POLLOUT) == 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        return false;
    ssize_t n = 0;
    do {
        n = write(STDERR_FILENO, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(line.size());
}

} // namespace

// A reader that stops reading stderr (a paused pager, a journal that is stuck) must stop neither
// polling nor a stop: the descriptor is left as it is (the shell shares it), and a line it cannot
// take at once is dropped and counted. The first line that gets through says how many were lost.
void LogLine(LogLevel level, const std::string& text) {
    static std::mutex lock;
    static uint64_t dropped = 0;
    const std::lock_guard guard(lock);
    std::string line;
    if (dropped > 0) {
        line.append("<4>").append(std::to_string(dropped));
        line.append(" log line(s) dropped: stderr was not being read\n");
    }
    line.append("<").append(std::to_string(static_cast<int>(level))).append(">");
    line.append(text, 0, kLongestText).append("\n");
    if (WriteWithoutWaiting(line))
        dropped = 0;
    else
        ++dropped;
}
