// SPDX-License-Identifier: GPL-3.0-or-later
// Messages in the order they came, at most one per topic: a newer message for a topic already
// held takes the older one's place in the order. Memory grows with the number of topics, never
// with time, however long nothing is taken out. Not thread-safe: its owner locks.
//
// An event (a command's result) is held apart from that rule: it takes no other message's place
// and no later one takes its place, as each of them must be told.
//
// A message taken hands its room back: the node and the strings of the caller's message are kept
// for the next new topic, so that a queue filled and emptied hundreds of times a second (a
// publisher's, at a plant's full rate) allocates nothing once it has run a while.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    LatestPerTopic(const LatestPerTopic&) = delete;
    LatestPerTopic& operator=(const LatestPerTopic&) = delete;

    // Adds a message at the back, or in place of the one held for its topic (keeping that one's
    // position, so a busy topic never pushes a quiet one back). True when one was replaced;
    // *replacedCounted, when given, then tells whether that one was counted. The topic is copied
    // only when no message for it is held, as a busy topic's messages replace each other.
    bool Put(const std::string& topic, std::string_view payload, bool retain, bool counted,
             bool* replacedCounted = nullptr);
    // Adds an event at the back, not retained, whatever else is held for its topic.
    void PutEvent(const std::string& topic, std::string_view payload, bool counted);
    // Put of a retained copy, not counted.
    void Keep(const std::string& topic, std::string_view payload);
    // Adds message at the front, as for one taken by TakeFront that could not be sent. When a
    // message for its topic is held, that one is newer and wins: message is dropped, false returned.
    bool PutFront(QueuedMessage message);
    // Moves the front message into *into, whose strings' room the table keeps for later
    // messages. The table must not be empty.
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
    using Index = std::unordered_map<std::string_view, std::list<QueuedMessage>::iterator>;
    // A node for topic at the back of m_order, from the spares when any.
    QueuedMessage& AppendNode(const std::string& topic);
    // The same with its index entry.
    QueuedMessage& Append(const std::string& topic);

    std::list<QueuedMessage> m_order;
    // Keys view the topics held in m_order's nodes, which never move.
    Index m_index;
    // Room of messages taken, for new topics: at most kSpares, so that a queue that was long
    // while the broker was away does not stay that large.
    static constexpr size_t kSpares = 64;
    std::list<QueuedMessage> m_spareNodes;
    std::vector<Index::node_type> m_spareEntries;
};
