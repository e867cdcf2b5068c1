// SPDX-License-Identifier: GPL-3.0-or-later
// The gateway at work: a publisher to the broker, one poller per bus, the Modbus TCP server,
// Home Assistant discovery, and commands from the broker.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bus_poller.h"
#include "config.h"
#include "modbus_server.h"
#include "mqtt_publisher.h"
#include "reading_store.h"

class Gateway {
public:
    Gateway();
    ~Gateway(); // Stop
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Starts everything; false with a sentence in *error (a password file that cannot be read,
    // a Modbus address that cannot be bound). A broker that is down is no failure.
    bool Start(const GatewayConfig& config, std::string* error);
    // Takes a new configuration: buses and the Modbus server are started afresh; controllers that
    // left it have their discovery emptied. On failure the old configuration keeps running.
    bool Reload(const GatewayConfig& config, std::string* error);
    // Publishes "offline" and ends every thread, within a second or two.
    void Stop();
    // Every bus thread has come round its loop lately.
    [[nodiscard]] bool AllAlive() const;
    // The name of a bus whose thread has not come round its loop within its stall window; empty
    // while all do.
    [[nodiscard]] std::string StalledBus() const;

private:
    bool StartPublisher(const GatewayConfig& config, std::string* error);
    void StartBuses(const GatewayConfig& config);
    void StopBuses();
    void PublishDiscovery(const GatewayConfig& config);
    void PublishController(const GatewayConfig& config, const std::string& bus, const ControllerConfig& controller);
    void EmptyDiscovery(const GatewayConfig& old, const GatewayConfig& now);
    void OnCommand(const std::string& topic, const std::string& payload);
    void OnDiscovery(const std::string& topic, const std::string& payload);
    // A Modbus write to a unit, to the bus that has it.
    void Write(int unit, int raw, WriteDone done);

    GatewayConfig m_config;
    ReadingStore m_store;
    std::unique_ptr<MqttPublisher> m_publisher;
    std::vector<std::unique_ptr<BusPoller>> m_buses;
    std::unique_ptr<ModbusServer> m_modbus;
    std::mutex m_busesMutex; // guards m_buses and m_config: messages arrive on the publisher's thread
};
