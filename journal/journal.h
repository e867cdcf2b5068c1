// SPDX-License-Identifier: GPL-3.0-or-later
// The one place every transaction is reported to: a fixed-size ring of the latest records, read
// by the bus monitor, the CSV log and any later tool.
//
// Principles of operation:
// - The storage for every record is taken once, at construction, as zero pages that the system
//   maps only when a record lands on them; Record copies into a slot and never allocates.
// - When the ring is full the oldest record is dropped: a reader that falls behind by more than
//   the capacity finds its next sequence number gone (Read returns false, Oldest says where the
//   ring now begins) and knows how many it lost.
// - Record holds the lock only for the copy, and readers hold it only to copy a record out, so
//   the console never waits on a file or a window, only for at most one record's copy.
// - Every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "transaction.h"

inline constexpr size_t kJournalCapacity = 100000;

class Journal {
public:
    explicit Journal(size_t capacity = kJournalCapacity); // a capacity of 0 is taken as 1
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Stores a copy of t under the next sequence number, which it returns; the copy's own
    // sequence field is set to it.
    uint64_t Record(const Transaction& t);

    [[nodiscard]] uint64_t Newest() const { return m_newest.load(std::memory_order_acquire); } // 0: none yet
    [[nodiscard]] uint64_t Oldest() const; // first sequence still held; Newest() + 1 while empty
    [[nodiscard]] size_t Capacity() const { return m_capacity; }

    // Copies the record with that sequence number into out; false when it was dropped or has
    // not been recorded yet.
    bool Read(uint64_t sequence, Transaction& out) const;

    // Until a record newer than after exists, *stop (may be null) is true after a Wake, or the
    // timeout passed. Returns Newest().
    uint64_t WaitNewer(uint64_t after, std::chrono::milliseconds timeout,
                       const std::atomic<bool>* stop = nullptr) const;
    // Wakes every waiter to look at its stop flag.
    void Wake() const;

    // A descriptor that becomes readable whenever a record is stored (an eventfd, made on the
    // first call; -1 when the system refuses one), for an event loop to watch instead of polling
    // on a timer. The watcher reads its 8 bytes to rearm it. Recording then costs one write(2).
    int WakeFd();

    // The device path behind a COM number, for the records' "device"; set when a port is opened.
    void SetDevice(int port, const std::string& path);
    [[nodiscard]] std::string Device(int port) const;

private:
    static constexpr int kPorts = 16;

    struct FreeStorage {
        void operator()(Transaction* p) const;
    };

    size_t m_capacity;
    std::unique_ptr<Transaction[], FreeStorage> m_slots;
    std::atomic<uint64_t> m_newest{0};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    std::string m_devices[kPorts + 1];
    std::atomic<int> m_wakeFd{-1};
};
