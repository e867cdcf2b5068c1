// SPDX-License-Identifier: GPL-3.0-or-later
#include "write_queue.h"

#include <cmath>
#include <cstdio>

#include "log.h"
#include "reading_text.h"
#include "topic_layout.h"

namespace {

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

} // namespace

std::string CountText(int raw, int decimals) {
    Reading r;
    r.nDecimals = decimals;
    r.fValue = static_cast<float>(raw / std::pow(10.0, decimals));
    return ValueText(r);
}

void WriteQueue::Know(const ControllerConfig& controller) {
    const std::lock_guard lock(m_mutex);
    Target& t = m_targets[controller.address];
    t.allowWrite = controller.allowWrite;
    t.min = controller.min;
    t.max = controller.max;
}

void WriteQueue::Learnt(int address, int decimals) {
    const std::lock_guard lock(m_mutex);
    m_targets[address].decimals = decimals;
}

bool WriteQueue::Queue(int address, int raw, std::string* why, WriteDone done) {
    WriteResult refusal = WriteResult::Invalid;
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_targets.find(address);
        const Target* t = it == m_targets.end() ? nullptr : &it->second;
        if (t == nullptr) {
            *why = "no controller " + AddressText(address) + " on bus " + m_bus;
        } else if (!t->allowWrite) {
            *why = "writes to " + AddressText(address) + " are not allowed (allow_write is off)";
        } else if (t->decimals < 0) {
            *why = "the decimal count of " + AddressText(address) + " is not known yet (no PV answer)";
        } else if (const double value = raw / std::pow(10.0, t->decimals);
                   raw < kLowestCount || raw > kHighestCount || value < t->min - 1e-9 || value > t->max + 1e-9) {
            *why = CountText(raw, t->decimals) + " is outside " + Number(t->min) + ".." + Number(t->max);
        } else if (m_writes.size() >= kMost) {
            *why = "too many writes waiting on bus " + m_bus;
            refusal = WriteResult::Busy;
        } else {
            m_writes.push_back({address, raw, std::move(done)});
            m_wake.Wake();
            return true;
        }
    }
    if (done)
        done(refusal, *why);
    return false;
}

bool WriteQueue::QueueText(int address, const std::string& text, std::string* why, WriteDone done) {
    int decimals = -1;
    bool allowed = false;
    {
        const std::lock_guard lock(m_mutex);
        if (const auto it = m_targets.find(address); it != m_targets.end()) {
            decimals = it->second.decimals;
            allowed = it->second.allowWrite;
        }
    }
    if (decimals < 0 || !allowed)
        return Queue(address, 0, why, std::move(done)); // refused, with the reason
    int raw = 0;
    if (!ScaleValue(text, decimals, &raw, why)) {
        if (done)
            done(WriteResult::Invalid, *why);
        return false;
    }
    return Queue(address, raw, why, std::move(done));
}

bool WriteQueue::Take(QueuedWrite* write) {
    const std::lock_guard lock(m_mutex);
    if (m_writes.empty())
        return false;
    *write = std::move(m_writes.front());
    m_writes.pop_front();
    return true;
}

void WriteQueue::DropAll(const std::string& reason) {
    std::deque<QueuedWrite> dropped;
    {
        const std::lock_guard lock(m_mutex);
        dropped.swap(m_writes);
    }
    for (QueuedWrite& w : dropped) {
        LogLine(LogLevel::Warning, "bus " + m_bus + ": write of SV to " + AddressText(w.address) + " failed: " + reason);
        if (w.done)
            w.done(WriteResult::NoAnswer, reason);
    }
}

void WriteQueue::Woken() {
    m_wake.Clear();
}
