// SPDX-License-Identifier: GPL-3.0-or-later
// What happens on the gateway's other threads, handed to the one thread that owns what the
// gateway keeps: the owned topics and their state file, discovery and commands. Bus threads, the
// publisher's thread and the Modbus server post; the owner takes everything posted at once, in
// order, whenever its descriptor is readable. (Readings and availability go to the publisher
// straight from their bus: publish_outlet.h.)
//
// Principles of operation:
// - Posting never waits for the owner: a short lock, a slot filled, the descriptor written when
//   the queue was empty. No lock is held while an event is handled.
// - Every event is kept: each happens once (a controller found, a count learnt) or someone waits
//   for its outcome, and none comes at a reading's rate.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "wake_fd.h"
#include "mqtt_publisher.h"
#include "write_result.h"

struct GatewayEvent {
    enum class Kind {
        Found,        // bus, controller: found by the bus's discovery
        Decimals,     // bus, controller, decimals: a controller's decimal count, first known or changed
        WriteOutcome, // done, result, reason: an MQTT command's write has ended
        Incoming,     // incoming: a message from the broker
        ModbusWrite,  // unit, raw, done: a Modbus client writes SV
    };
    Kind kind = Kind::Found;
    std::string bus;
    ControllerConfig controller;
    int decimals = -1;
    WriteDone done;
    WriteResult result = WriteResult::Done;
    std::string reason;
    MqttIncoming incoming;
    int unit = 0;
    int raw = 0;
};

class GatewayEvents {
public:
    GatewayEvents() = default;
    GatewayEvents(const GatewayEvents&) = delete;
    GatewayEvents& operator=(const GatewayEvents&) = delete;

    // False with the system's reason when the descriptor could not be made.
    [[nodiscard]] bool Ready(std::string* error) const { return m_wake.Ready("the gateway's event descriptor", error); }
    // Readable while events wait.
    [[nodiscard]] int Fd() const { return m_wake.Fd(); }

    // From any thread.
    void PostFound(const std::string& bus, const ControllerConfig& controller);
    void PostDecimals(const std::string& bus, const ControllerConfig& controller, int decimals);
    void PostOutcome(WriteDone done, WriteResult result, const std::string& reason);
    void PostIncoming(const MqttIncoming& message);
    void PostModbusWrite(int unit, int raw, WriteDone done);

    // The owner's: everything posted since the last take, oldest first, in *count slots of the
    // vector returned (valid until the next Take). Events posted while these are handled wait for
    // the next take.
    std::vector<GatewayEvent>& Take(size_t* count);

private:
    // A slot at the end of the queue, the lock held; the descriptor is written when it is the first.
    GatewayEvent& Slot(GatewayEvent::Kind kind);

    WakeFd m_wake;
    mutable std::mutex m_mutex; // guards everything below
    std::vector<GatewayEvent> m_filling;
    size_t m_filled = 0;
    std::vector<GatewayEvent> m_taken; // the owner's, between two takes
};
