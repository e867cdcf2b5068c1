// SPDX-License-Identifier: GPL-3.0-or-later
#include "log.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// "<3>" for journald, which reads it as the line's priority, and nothing for a terminal, a pipe or
// a file, whose reader would only see noise. systemd names the stream it connects to stderr in
// JOURNAL_STREAM; a child that inherits the variable but writes elsewhere does not match it.
bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    struct stat out {};
    return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           fstat(STDERR_FILENO, &out) == 0 && out.st_dev == device && out.st_ino == inode;
}

} // namespace

// A reader that stops reading stderr (a paused pager, a journal that is stuck) must stop neither
// polling nor a stop: the descriptor is left as it is (the shell shares it), and a line it cannot
// take at once is dropped and counted. The first line that gets through says how many were lost.
void LogLine(LogLevel level, const std::string& text) {
    static std::mutex lock;
    static uint64_t dropped = 0;
    static const bool journal = StderrIsJournal();
    const std::lock_guard guard(lock);
    const auto prefix = [](LogLevel l) { return journal ? "<" + std::to_string(static_cast<int>(l)) + ">" : std::string(); };
    std::string line;
    if (dropped > 0) {
        line.append(prefix(LogLevel::Warning)).append(std::to_string(dropped));
        line.append(" log line(s) dropped: stderr was not being read\n");
    }
    line.append(prefix(level));
    line.append(text, 0, kLongestText).append("\n");
    if (WriteWithoutWaiting(line))
        dropped = 0;
    else
        ++dropped;
}

void LogLines(LogLevel level, const std::string& before, const std::string& lines) {
    for (size_t start = 0; start <= lines.size();) {
        const size_t end = std::min(lines.find('\n', start), lines.size());
        LogLine(level, before + lines.substr(start, end - start));
        start = end + 1;
    }
}
