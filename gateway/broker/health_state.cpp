// SPDX-License-Identifier: GPL-3.0-or-later
#include "health_state.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

using nlohmann::ordered_json;

// One decimal: enough for a technician, and a figure that wobbles below it publishes nothing.
ordered_json Tenths(double value) {
    return std::round(value * 10) / 10;
}

ordered_json Milliseconds(std::chrono::microseconds us) {
    // Dividing as a double keeps the fraction for rounding: 12345 us becomes 12.345 and then 12.3
    // ms.
    return Tenths(static_cast<double>(us.count()) / 1000.0);
}

ordered_json TextOrNull(const std::string& text) {
    return text.empty() ? ordered_json(nullptr) : ordered_json(text);
}

} // namespace

std::string HealthState::ControllerJson(const ControllerReport& c) {
    ordered_json j;
    // Without an answer in the window there is no mean to tell, so both times are null rather than
    // a misleading 0.
    const bool answers = c.window.count > 0;
    j["answer_ms"] = answers ? Milliseconds(c.window.mean) : ordered_json(nullptr);
    j["answer_p95_ms"] = answers ? Milliseconds(c.window.p95) : ordered_json(nullptr);
    // With 97 accepted, 1 rejected and 2 unanswered, 3 errors in 100 requests give 3.0 percent. No
    // requests at all give null, which also avoids dividing by zero.
    const uint64_t errors = c.rejected + c.unanswered + c.notSent;
    const uint64_t requests = c.accepted + errors;
    j["error_share"] =
        requests > 0 ? Tenths(100.0 * static_cast<double>(errors) / static_cast<double>(requests)) : ordered_json(nullptr);
    j["accepted"] = c.accepted;
    j["rejected"] = c.rejected;
    j["unanswered"] = c.unanswered;
    j["not_sent"] = c.notSent;
    j["last_rejection"] = TextOrNull(c.lastRejection);
    j["last_write"] = TextOrNull(c.lastWrite);
    return j.dump();
}

std::string HealthState::LineJson(const BusReport& bus) {
    ordered_json j;
    j["line"] = std::string(LineStateName(bus.line));
    j["losses"] = bus.lineLosses;
    j["transactions_per_s"] = Tenths(bus.perSecond);
    // The report holds a fraction, so 0.025 is published as 2.5 percent.
    j["error_share"] = Tenths(100.0 * bus.errorShare);
    return j.dump();
}

void HealthState::Offer(const std::string& topic, std::string payload, MqttPublisher& to, Clock::time_point now) {
    auto [it, fresh] = m_sent.try_emplace(topic);
    Sent& sent = it->second;
    // Set before the early return, or a topic with unchanged figures would be forgotten by the
    // sweep in Publish.
    sent.seen = true;
    // A new topic goes out at once. A change that comes too soon is not stored, so a later call
    // compares its own figures with what was last really sent.
    if (!fresh && (sent.payload == payload || now - sent.at < kMinInterval))
        return;
    to.Publish(topic, payload);
    sent.payload = std::move(payload);
    sent.at = now;
}

// Marks every known topic unseen, lets Offer mark those still in the view, then forgets the rest.
// A controller that returns later, or a topic renamed by the layout, therefore counts as new and
// is published without waiting.
void HealthState::Publish(const HealthView& view, const TopicLayout& layout, MqttPublisher& to, Clock::time_point now) {
    for (auto& [topic, sent] : m_sent)
        sent.seen = false;
    for (const auto& bus : view.buses) {
        Offer(layout.Bus(bus->name, "line"), LineJson(*bus), to, now);
        for (const ControllerReport& c : bus->controllers)
            Offer(layout.Controller(bus->name, c.address, "health"), ControllerJson(c), to, now);
    }
    std::erase_if(m_sent, [](const auto& entry) { return !entry.second.seen; });
}
