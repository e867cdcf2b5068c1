// SPDX-License-Identifier: GPL-3.0-or-later
// The latest report of one owner, for readers on other threads: the owner puts a whole value, a
// reader takes the latest whole value. The lock is held only to exchange a pointer, never while a
// report is built, read or freed, so neither side ever waits on the other's work.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

template <class T>
class Published {
public:
    void Put(T value) {
        std::shared_ptr<const T> next = std::make_shared<const T>(std::move(value));
        {
            const std::lock_guard lock(m_mutex);
            m_value.swap(next);
        }
        // next now holds the previous report, freed here outside the lock (or by the last reader).
    }
    // nullptr before the first Put.
    [[nodiscard]] std::shared_ptr<const T> Get() const {
        const std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const T> m_value;
};
