// SPDX-License-Identifier: GPL-3.0-or-later
// Messages in the order they came, at most one per topic: a newer message for a topic already
// held takes the older one's place in the order. Memory grows with the number of topics, never
// with time, however long nothing is taken out. Not thread-safe: its owner locks.
//
// An event (a command's result) is held apart from that rule: it takes no other message's place
// and no later one takes its place, as each of them must be told.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

struct QueuedMessage {
    std::string topic;
    std::string payload;
    bool retain = true;
    bool counted = false; // taken by MqttPublisher::Publish, so its acknowledgement counts as delivered
    bool event = false;   // put by PutEvent: found by no topic, replaced by nothing
};

class LatestPerTopic {
public:
    LatestPerTopic() = default;
    // The index points into the order: a copy's would point into the original's.
    LatestPerTopic(const LatestPerTopic&) = delete;
    LatestPerTopic& operator=(const LatestPerTopic&) = delete;

    // Adds a message at the back, or in place of the one held for its topic (keeping that one's
    // position, so a busy topic never pushes a quiet one back). True when one was replaced;
    // *replacedCounted, when given, then tells whether that one was counted.
    bool Put(const std::string& topic, std::string_view payload, bool retain, bool counted,
             bool* replacedCounted = nullptr);
    // Adds an event at the back, not retained, whatever else is held for its topic.
    void PutEvent(const std::string& topic, std::string_view payload, bool counted);
    // Put of a retained copy, not counted.
    void Keep(const std::string& topic, std::string_view payload);
    // Adds message at the front, as for one taken by TakeFront that could not be sent. When a
    // message for its topic is held, that one is newer and wins: message is dropped, false returned.
    bool PutFront(QueuedMessage message);
    // Moves the front message into *into. The table must not be empty.
    void TakeFront(QueuedMessage* into);
    bool Erase(const std::string& topic);
    [[nodiscard]] bool Contains(const std::string& topic) const { return m_index.count(topic) > 0; }
    [[nodiscard]] size_t Size() const { return m_order.size(); }
    [[nodiscard]] bool Empty() const { return m_order.empty(); }
    void Clear();

    // In order, oldest first.
    [[nodiscard]] auto begin() const { return m_order.cbegin(); }
    [[nodiscard]] auto end() const { return m_order.cend(); }

private:
    std::list<QueuedMessage> m_order;
    // Where each topic's message (an event's never) is in m_order.
    std::unordered_map<std::string, std::list<QueuedMessage>::iterator> m_index;
};
