// SPDX-License-Identifier: GPL-3.0-or-later
#include "latest_per_topic.h"

#include <utility>

bool LatestPerTopic::Put(const std::string& topic, std::string_view payload, bool retain, bool counted,
                         bool* replacedCounted) {
    const auto held = m_index.find(topic);
    if (held != m_index.end()) {
        QueuedMessage& message = *held->second;
        // Read before the flag is overwritten below, as it must describe the message being
        // replaced.
        if (replacedCounted != nullptr)
            *replacedCounted = message.counted;
        message.payload.assign(payload);
        message.retain = retain;
        message.counted = counted;
        return true;
    }
    m_order.push_back({topic, std::string(payload), retain, counted, false});
    // A std::list iterator stays valid while other messages come and go, so this entry holds until
    // its own message leaves.
    m_index.emplace(topic, std::prev(m_order.end()));
    return false;
}

void LatestPerTopic::PutEvent(const std::string& topic, std::string_view payload, bool counted) {
    m_order.push_back({topic, std::string(payload), false, counted, true});
}

void LatestPerTopic::Keep(const std::string& topic, std::string_view payload) {
    Put(topic, payload, true, false);
}

bool LatestPerTopic::PutFront(QueuedMessage message) {
    if (message.event) {
        m_order.push_front(std::move(message));
        return true;
    }
    if (Contains(message.topic))
        return false;
    m_order.push_front(std::move(message));
    // message has been moved from, so the topic is read from the list's element.
    m_index.emplace(m_order.front().topic, m_order.begin());
    return true;
}

void LatestPerTopic::TakeFront(QueuedMessage* into) {
    *into = std::move(m_order.front());
    m_order.pop_front();
    // An event has no index entry: erasing by its topic would drop the entry of a message still
    // queued there, and the next Put would queue a second one.
    if (!into->event)
        m_index.erase(into->topic);
}

bool LatestPerTopic::Erase(const std::string& topic) {
    const auto held = m_index.find(topic);
    if (held == m_index.end())
        return false;
    // The list element goes first, while the index entry still holds the iterator to it.
    m_order.erase(held->second);
    m_index.erase(held);
    return true;
}

void LatestPerTopic::Clear() {
    m_index.clear();
    m_order.clear();
}
