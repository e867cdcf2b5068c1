// SPDX-License-Identifier: GPL-3.0-or-later
#include "latest_per_topic.h"

#include <utility>

bool LatestPerTopic::Put(const std::string& topic, std::string payload, bool retain, bool counted,
                         bool* replacedCounted) {
    const auto held = m_index.find(topic);
    if (held == m_index.end()) {
        m_order.push_back({topic, std::move(payload), retain, counted});
        m_index.emplace(m_order.back().topic, std::prev(m_order.end()));
        return false;
    }
    QueuedMessage& slot = *held->second;
    if (replacedCounted != nullptr)
        *replacedCounted = slot.counted;
    // The topic string stays: the index views it.
    slot.payload = std::move(payload);
    slot.retain = retain;
    slot.counted = counted;
    return true;
}

void LatestPerTopic::Keep(const std::string& topic, const std::string& payload) {
    const auto held = m_index.find(topic);
    if (held == m_index.end()) {
        Put(topic, payload, true, false);
        return;
    }
    held->second->payload.assign(payload);
    held->second->retain = true;
    held->second->counted = false;
}

bool LatestPerTopic::PutFront(QueuedMessage message) {
    if (Contains(message.topic))
        return false;
    m_order.push_front(std::move(message));
    m_index.emplace(m_order.front().topic, m_order.begin());
    return true;
}

QueuedMessage LatestPerTopic::TakeFront() {
    m_index.erase(m_order.front().topic);
    QueuedMessage message = std::move(m_order.front());
    m_order.pop_front();
    return message;
}

bool LatestPerTopic::Erase(const std::string& topic) {
    const auto held = m_index.find(topic);
    if (held == m_index.end())
        return false;
    const auto node = held->second;
    m_index.erase(held);
    m_order.erase(node);
    return true;
}

void LatestPerTopic::Clear() {
    m_index.clear();
    m_order.clear();
}
