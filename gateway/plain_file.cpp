// SPDX-License-Identifier: GPL-3.0-or-later
#include "plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Reads a file whole through one descriptor: the node is opened without waiting, judged by type
// and size, then read in chunks. The first objection goes into one string that skips or ends the
// reading, and the caller's text is written only when that string stayed empty.
const char* Kind(mode_t mode) {
    return S_ISFIFO(mode)   ? "a FIFO"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "no regular file";
}

} // namespace

bool ReadPlainFile(const std::string& path, std::string* text, std::string* error, PlainFileBound bound,
                   bool* missing) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever and deaf
    // to SIGTERM, before the node could even be looked at.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // Taken before another call can change errno; a file that exists but refuses access leaves it
    // false.
    if (missing != nullptr)
        *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat node {};
    std::string why;
    // Asked of the descriptor, not the path, so the node judged is the one read even if the path
    // is replaced meanwhile.
    if (fstat(fd, &node) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(node.st_mode))
        why = std::string("is ") + Kind(node.st_mode) + ", not a file";
    else if (node.st_size > bound.largest)
        why = "is " + std::to_string(node.st_size) + " bytes long, too long for " + bound.kind;
    std::string content;
    char chunk[8192];
    while (why.empty()) {
        // Reads to the end rather than to st_size, since the length may change; exactly
        // bound.largest bytes pass, one more is refused.
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            why = std::strerror(errno);
        else if (n == 0)
            break;
        else if (static_cast<off_t>(content.size()) + n > bound.largest) // grew since fstat
            why = "is more than " + std::to_string(bound.largest) + " bytes long, too long for " + bound.kind;
        else
            content.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    if (!why.empty()) {
        *error = path + ": " + why;
        return false;
    }
    *text = std::move(content);
    return true;
}
