// SPDX-License-Identifier: GPL-3.0-or-later
// The health figures on the broker, for Home Assistant's diagnostic entities: per controller a
// retained JSON at PREFIX/GATEWAY/BUS/ADDR/health (answer time, error share, last write), per bus
// one at PREFIX/GATEWAY/BUS/line (open, lost or opening).
//
// Principles of operation:
// - Published by the gateway's owner thread from the view it gathers each tick, never from a bus
//   thread: a topic goes out when its text changed, and then at most once per kMinInterval, so
//   a busy plant's answer times cost the broker a few messages a second, not one per reading.
// - The topics are owned as every other (owned_topics.cpp): cleared when their controller or bus
//   leaves the configuration. What is remembered here follows the view: a controller that is
//   gone is forgotten, and published afresh if it comes back.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "figures.h"
#include "mqtt_publisher.h"
#include "topic_layout.h"

class HealthState {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kMinInterval{5};

    // A controller's health as its topic holds it: answer_ms (the mean over the last five
    // minutes, null without answers), answer_p95_ms, error_share (% of its requests not
    // accepted, null before the first), the counts, last_rejection and last_write (null before any).
    [[nodiscard]] static std::string ControllerJson(const ControllerReport& c);
    // A bus's line: "open", "lost" or "opening", with its transactions a second and error share (%).
    [[nodiscard]] static std::string LineJson(const BusReport& bus);

    // Publishes what changed in view, each topic at most once per kMinInterval.
    void Publish(const HealthView& view, const TopicLayout& layout, MqttPublisher& to, Clock::time_point now);
    // Forgets what was published: a new publisher (another broker, perhaps) is given everything.
    void Forget() { m_sent.clear(); }

private:
    struct Sent {
        std::string payload;
        Clock::time_point at{};
        bool seen = false; // in the latest view
    };
    void Offer(const std::string& topic, std::string payload, MqttPublisher& to, Clock::time_point now);

    std::map<std::string, Sent> m_sent; // by topic
};
