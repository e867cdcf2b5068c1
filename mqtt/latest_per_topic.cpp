// SPDX-License-Identifier: GPL-3.0-or-later
#include "latest_per_topic.h"

#include <utility>

// Splicing relinks a spare node without allocating. Its payload, retain and counted are still
// those of an earlier message, so the caller must set them. The index is left alone, which lets
// PutEvent use this directly.
QueuedMessage& LatestPerTopic::AppendNode(const std::string& topic) {
    if (m_spareNodes.empty()) {
        m_order.emplace_back().topic = topic;
    } else {
        m_order.splice(m_order.end(), m_spareNodes, m_spareNodes.begin());
        m_order.back().topic.assign(topic); // into the room of a topic taken before
    }
    m_order.back().event = false;
    return m_order.back();
}

// The topic must not be held already, or the index would refuse the second entry and leave a node
// no lookup finds.
QueuedMessage& LatestPerTopic::Append(const std::string& topic) {
    QueuedMessage& node = AppendNode(topic);
    if (m_spareEntries.empty()) {
        m_index.emplace(node.topic, std::prev(m_order.end()));
    } else {
        // An extracted map node allows its key to be changed. The key must view node.topic, not
        // the caller's string, which may be gone before the message is taken.
        Index::node_type entry = std::move(m_spareEntries.back());
        m_spareEntries.pop_back();
        entry.key() = node.topic;
        entry.mapped() = std::prev(m_order.end());
        m_index.insert(std::move(entry));
    }
    return node;
}

bool LatestPerTopic::Put(const std::string& topic, std::string_view payload, bool retain, bool counted,
                         bool* replacedCounted) {
    const auto held = m_index.find(topic);
    const bool replaced = held != m_index.end();
    QueuedMessage& slot = replaced ? *held->second : Append(topic);
    // Read before the slot's flag is overwritten below.
    if (replaced && replacedCounted != nullptr)
        *replacedCounted = slot.counted;
    // The topic string stays: the index views it. The payload goes into the room the slot has.
    slot.payload.assign(payload);
    slot.retain = retain;
    slot.counted = counted;
    return replaced;
}

// Without an index entry the event stays unseen by Put, Contains and Erase, even when its topic
// matches.
void LatestPerTopic::PutEvent(const std::string& topic, std::string_view payload, bool counted) {
    QueuedMessage& node = AppendNode(topic);
    node.payload.assign(payload);
    node.retain = false;
    node.counted = counted;
    node.event = true;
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
    // The move comes first so that the key views the string inside the list node, not the
    // parameter's, which ends with this call.
    m_order.push_front(std::move(message));
    m_index.emplace(m_order.front().topic, m_order.begin());
    return true;
}

void LatestPerTopic::TakeFront(QueuedMessage* into) {
    QueuedMessage& front = m_order.front();
    if (!front.event) {
        // Must precede the swap below: the lookup reads the topic through the key's view. The
        // spare entry's key is stale from then on, until Append sets a new one.
        Index::node_type entry = m_index.extract(front.topic);
        if (m_spareEntries.size() < kSpares)
            m_spareEntries.push_back(std::move(entry));
    }
    // The caller's strings, read and done with, become the front node's room for a later topic.
    std::swap(into->topic, front.topic);
    std::swap(into->payload, front.payload);
    into->retain = front.retain;
    into->counted = front.counted;
    into->event = front.event;
    // Starting with no spares, 100 messages taken in a row leave 64 nodes kept and 36 freed.
    if (m_spareNodes.size() < kSpares)
        m_spareNodes.splice(m_spareNodes.begin(), m_order, m_order.begin());
    else
        m_order.pop_front();
}

bool LatestPerTopic::Erase(const std::string& topic) {
    const auto held = m_index.find(topic);
    if (held == m_index.end())
        return false;
    const auto node = held->second;
    // The index entry goes first, as its key views the topic that dies with the node. Neither
    // becomes a spare.
    m_index.erase(held);
    m_order.erase(node);
    return true;
}

void LatestPerTopic::Clear() {
    // Same order as in Erase, keys before the strings they view; the spares are kept.
    m_index.clear();
    m_order.clear();
}
