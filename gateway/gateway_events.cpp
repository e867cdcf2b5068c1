// SPDX-License-Identifier: GPL-3.0-or-later
#include "gateway_events.h"

// Queues what other threads post in one vector while the owner reads another, the two trading
// places at each take. Each post locks, asks for a slot and fills the fields its kind uses. Slots
// are never destroyed, only reused with whatever they last held, so a handler may read just the
// fields that belong to the event's kind.
GatewayEvent& GatewayEvents::Slot(GatewayEvent::Kind kind) {
    // The count is zero only for the first post since a take; later ones rely on that wake still
    // being pending.
    if (m_filled == 0)
        m_wake.Wake();
    if (m_filled == m_filling.size())
        m_filling.emplace_back();
    GatewayEvent& e = m_filling[m_filled++];
    e.kind = kind;
    return e;
}

void GatewayEvents::PostFound(const std::string& bus, const ControllerConfig& controller) {
    const std::lock_guard lock(m_mutex);
    GatewayEvent& e = Slot(GatewayEvent::Kind::Found);
    e.bus = bus;
    e.controller = controller;
}

void GatewayEvents::PostDecimals(const std::string& bus, const ControllerConfig& controller, int decimals) {
    const std::lock_guard lock(m_mutex);
    GatewayEvent& e = Slot(GatewayEvent::Kind::Decimals);
    e.bus = bus;
    e.controller = controller;
    e.decimals = decimals;
}

void GatewayEvents::PostOutcome(WriteDone done, WriteResult result, const std::string& reason) {
    const std::lock_guard lock(m_mutex);
    GatewayEvent& e = Slot(GatewayEvent::Kind::WriteOutcome);
    e.done = std::move(done);
    e.result = result;
    e.reason = reason;
}

void GatewayEvents::PostIncoming(const MqttIncoming& message) {
    const std::lock_guard lock(m_mutex);
    Slot(GatewayEvent::Kind::Incoming).incoming = message;
}

void GatewayEvents::PostModbusWrite(int unit, int raw, WriteDone done) {
    const std::lock_guard lock(m_mutex);
    GatewayEvent& e = Slot(GatewayEvent::Kind::ModbusWrite);
    e.unit = unit;
    e.raw = raw;
    e.done = std::move(done);
}

std::vector<GatewayEvent>& GatewayEvents::Take(size_t* count) {
    // Cleared before the swap: a post in between costs at most one empty take. Cleared after it,
    // that post's wake would be lost, and later posts, finding the queue not empty, would not wake
    // the owner either.
    m_wake.Clear();
    const std::lock_guard lock(m_mutex);
    m_filling.swap(m_taken);
    *count = m_filled;
    m_filled = 0;
    return m_taken;
}
