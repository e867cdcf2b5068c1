// SPDX-License-Identifier: GPL-3.0-or-later
// The writes of SV waiting for one bus: queued by other threads (the gateway's owner thread for
// MQTT commands and Modbus clients), carried out by the bus thread between its requests.
//
// Principles of operation:
// - A write is checked when it is queued, against what the bus thread has told the queue of each
//   controller (its settings, its decimal count once known): a refusal is said at once.
// - At most kMost writes wait; the descriptor is readable while one does, so that an idle bus
//   thread wakes for it.
// - Each write's outcome is told exactly once to whoever queued it; writes still queued when the
//   line is down or the bus stops end as unanswered.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "config.h"
#include "wake_fd.h"
#include "write_result.h"

struct QueuedWrite {
    int address = 0;
    int raw = 0; // the sign and four digits at the controller's decimals
    WriteDone done;
};

// raw at decimals as a controller shows it ("-12.3").
[[nodiscard]] std::string CountText(int raw, int decimals);

class WriteQueue {
public:
    static constexpr size_t kMost = 16;

    explicit WriteQueue(std::string bus) : m_bus(std::move(bus)) {}
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // False with the system's reason when the descriptor could not be made.
    [[nodiscard]] bool Ready(std::string* error) const {
        return m_wake.Ready("the write descriptor of bus " + m_bus, error);
    }
    // Readable while a write waits.
    [[nodiscard]] int Fd() const { return m_wake.Fd(); }

    // The bus thread's: a controller writes may go to, and its decimal count once known.
    void Know(const ControllerConfig& controller);
    void Learnt(int address, int decimals);

    // Queues a write of SV (raw digits at the controller's decimals). False with a reason when it
    // is refused at once: the queue full (Busy), or an unknown address, no allow_write, out of
    // range, decimals not known yet (Invalid). `done`, when given, is called exactly once with
    // the outcome: for a refusal at once, before Queue returns; otherwise on the bus thread.
    bool Queue(int address, int raw, std::string* why, WriteDone done = {});
    // The same from a decimal text, e.g. "30.5", as MQTT commands carry it.
    bool QueueText(int address, const std::string& text, std::string* why, WriteDone done = {});

    // The bus thread's: the first queued write; false when there is none.
    bool Take(QueuedWrite* write);
    // The bus thread's: ends every queued write as unanswered, with the reason.
    void DropAll(const std::string& reason);
    // The bus thread's: the descriptor is read, a wake-up taken.
    void Woken();

private:
    struct Target {
        bool allowWrite = false;
        double min = 0;
        double max = 0;
        int decimals = -1; // from the latest accepted PV; -1 none yet
    };

    std::string m_bus;
    WakeFd m_wake;
    std::mutex m_mutex; // guards everything below
    std::map<int, Target> m_targets;
    std::deque<QueuedWrite> m_writes;
};
