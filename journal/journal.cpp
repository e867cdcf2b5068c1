// SPDX-License-Identifier: GPL-3.0-or-later
#include "journal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

void Journal::FreeStorage::operator()(Transaction* p) const {
    std::free(p);
}

Journal::Journal(size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {
    // Transaction is an implicit-lifetime type, so calloc's zeroed storage holds its records; a
    // large block comes as untouched zero pages, so an idle ring costs no memory.
    m_slots.reset(static_cast<Transaction*>(std::calloc(m_capacity, sizeof(Transaction))));
    if (!m_slots)
        throw std::bad_alloc();
}

Journal::~Journal() {
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

int Journal::WakeFd() {
    const std::lock_guard lock(m_mutex);
    if (m_wakeFd < 0)
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_wakeFd;
}

uint64_t Journal::Record(const Transaction& t) {
    uint64_t sequence = 0;
    {
        const std::lock_guard lock(m_mutex);
        sequence = m_newest.load(std::memory_order_relaxed) + 1;
        Transaction& slot = m_slots[sequence % m_capacity];
        slot = t;
        slot.sequence = sequence;
        m_newest.store(sequence, std::memory_order_release);
    }
    // Without a waiter this wakes nobody and makes no system call.
    m_recorded.notify_all();
    const int wake = m_wakeFd.load(std::memory_order_relaxed);
    if (wake >= 0) {
        // A full counter (never, at one a record) only means the watcher is awake already.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    }
    return sequence;
}

uint64_t Journal::Oldest() const {
    const uint64_t newest = Newest();
    return newest < m_capacity ? 1 : newest - m_capacity + 1;
}

bool Journal::Read(uint64_t sequence, Transaction& out) const {
    const std::lock_guard lock(m_mutex);
    const uint64_t newest = m_newest.load(std::memory_order_relaxed);
    if (sequence == 0 || sequence > newest || newest - sequence >= m_capacity)
        return false;
    out = m_slots[sequence % m_capacity];
    return true;
}

uint64_t Journal::WaitNewer(uint64_t after, std::chrono::milliseconds timeout,
                           const std::atomic<bool>* stop) const {
    std::unique_lock lock(m_mutex);
    m_recorded.wait_for(lock, timeout, [&] {
        return (stop != nullptr && stop->load()) || m_newest.load(std::memory_order_relaxed) > after;
    });
    return m_newest.load(std::memory_order_relaxed);
}

void Journal::Wake() const {
    // Taking the lock orders the waker's flag before the waiter's look at it.
    { const std::lock_guard lock(m_mutex); }
    m_recorded.notify_all();
}

void Journal::SetDevice(int port, const std::string& path) {
    if (port < 0 || port > kPorts)
        return;
    const std::lock_guard lock(m_mutex);
    m_devices[port] = path;
}

std::string Journal::Device(int port) const {
    if (port < 0 || port > kPorts)
        return {};
    const std::lock_guard lock(m_mutex);
    return m_devices[port];
}
