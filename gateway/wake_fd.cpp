// SPDX-License-Identifier: GPL-3.0-or-later
#include "wake_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

WakeFd::WakeFd() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_error(m_fd < 0 ? errno : 0) {}

WakeFd::~WakeFd() {
    if (m_fd >= 0)
        close(m_fd);
}

bool WakeFd::Ready(const std::string& what, std::string* error) const {
    if (m_fd >= 0)
        return true;
    *error = "cannot make " + what + ": " + std::strerror(m_error);
    return false;
}

void WakeFd::Wake() const {
    const uint64_t one = 1;
    // Refused only when the counter is full, and then the descriptor is readable already.
    [[maybe_unused]] const ssize_t n = write(m_fd, &one, sizeof one);
}

void WakeFd::Clear() const {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(m_fd, &count, sizeof count); // none to read: EAGAIN
}
