// SPDX-License-Identifier: GPL-3.0-or-later
// An eventfd that one thread makes readable to wake another from its poll: a stop, a write
// queued, events waiting. Made in the constructor; a thread that polls one that could not be made
// would never wake, so Ready must be asked before any thread relies on it.
#pragma once

#include <string>

class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    // False with "cannot make WHAT: the system's reason" in *error.
    [[nodiscard]] bool Ready(const std::string& what, std::string* error) const;
    [[nodiscard]] int Fd() const { return m_fd; }
    // Readable from now until Clear; any thread.
    void Wake() const;
    void Clear() const;

private:
    int m_fd = -1;
    int m_error = 0; // errno of a failed eventfd
};
