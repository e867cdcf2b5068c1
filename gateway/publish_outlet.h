// SPDX-License-Identifier: GPL-3.0-or-later
// Where the bus threads' readings and availability go: straight into the publisher's own queue,
// which its thread drains, without a wake-up of the gateway's owner thread for each. The owner
// alone says which publisher that is (a reload may switch brokers); a message published while it
// switches goes to the one before or the one after, never to one already stopping.
//
// Handing every reading to the owner thread first cost a wake-up of that thread per reading. With
// bench_gateway --plant 10 (16 paced buses of 30 controllers, ~306 readings/s), the gateway's CPU
// against the line's and publishing's floors, median of three turns: 1.26 before the owner
// thread, 1.61 with readings through it, 1.26 with this outlet (builds run one after the other on
// the same host).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "mqtt_publisher.h"

class PublishOutlet {
public:
    // Any thread: to the publisher of the moment, if any. Never blocks on the broker.
    void Publish(const std::string& topic, std::string_view payload, bool retain) {
        const std::lock_guard lock(m_mutex);
        if (m_to != nullptr)
            m_to->Publish(topic, payload, retain);
    }
    // The owner's: from now on to publisher (null: nowhere). Returns once no message is on its way
    // to the one before, which may then be stopped.
    void Set(MqttPublisher* publisher) {
        const std::lock_guard lock(m_mutex);
        m_to = publisher;
    }

private:
    std::mutex m_mutex; // guards m_to; held while a message is handed over, which only queues it
    MqttPublisher* m_to = nullptr;
};
