// SPDX-License-Identifier: GPL-3.0-or-later
// The gateway at work: a publisher to the broker, one poller per bus, the Modbus TCP server,
// Home Assistant discovery, and commands from the broker.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus_poller.h"
#include "commands.h"
#include "config.h"
#include "discovery.h"
#include "modbus/modbus_server.h"
#include "owned_topics.h"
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
    // Takes a new configuration, all or nothing. What it needs anew (a broker connection, a Modbus
    // listening socket) is built and bound first; when any of that fails, false with a sentence in
    // *error and the running configuration is left exactly as it was. Then only what changed is
    // touched: a bus that is the same keeps polling, a changed one is restarted, a Modbus server on
    // the same address keeps its socket and its clients. Every change is logged, one line each;
    // controllers that left have their discovery emptied.
    bool Reload(const GatewayConfig& config, std::string* error);
    // Publishes "offline" and ends every thread, within a second or two.
    void Stop();
    // Every bus thread has come round its loop lately.
    [[nodiscard]] bool AllAlive() const;
    // The name of a bus whose thread has not come round its loop within its stall window; empty
    // while all do.
    [[nodiscard]] std::string StalledBus() const;
    // What is done on a clock rather than on an event (the refused commands' summary); call
    // about once a second.
    void Tick();

private:
    // A client for config's broker, prepared (its options accepted) but not connecting yet.
    std::unique_ptr<MqttPublisher> MakePublisher(const GatewayConfig& config, std::string* error);
    // A Modbus server bound to config's address and serving; null with *error when it cannot be.
    std::unique_ptr<ModbusServer> MakeModbus(const ModbusConfig& config, std::string* error);
    // Puts fresh in the running one's place: the old one says "offline" and ends, then fresh starts.
    void SwitchPublisher(std::unique_ptr<MqttPublisher> fresh);
    std::unique_ptr<BusPoller> MakeBus(const BusConfig& bus, const GatewayConfig& config);
    // Starts the buses of config named in names (all with null), in config's order.
    void StartBuses(const GatewayConfig& config, const std::vector<std::string>* names);
    // Stops the buses named (all with null) and forgets their readings.
    void StopBuses(const std::vector<std::string>* names);
    // To whichever publisher runs now; bus threads publish through here across a switch.
    void Publish(const std::string& topic, std::string_view payload, bool retain = true);
    void PublishDiscovery(const GatewayConfig& config);
    // decimals < 0: not known yet (a writable SV waits for them).
    void PublishController(const GatewayConfig& config, const BusConfig& bus, const ControllerConfig& controller,
                           int decimals);
    // Clears (empty retained messages) every topic owned before that now does not own: the
    // readings, availability and entities of controllers, buses or a gateway name that left the
    // configuration. Remembers what now owns, in the state file too. After the publisher of now
    // has started, so that no last word of an old one comes after.
    void ClearWhatLeft(const GatewayConfig& now);
    // Publishes everything the gateway owns again: Home Assistant has come back empty.
    void Republish();
    [[nodiscard]] BusConfig WithFound(const BusConfig& bus);
    void Found(const GatewayConfig& config, const std::string& bus, int address);
    // A controller's decimal count, from its first PV answer or a changed one, kept in the state file.
    void Learnt(const std::string& bus, int address, int decimals);
    void SaveLearnt(); // the counts Learnt took since the last save, if any
    void SaveOwned(); // m_ownedMutex held
    // Hands an MQTT command to its bus; done is called once with the outcome.
    void WriteCommand(const std::string& bus, int address, const std::string& text, WriteDone done);
    // A Modbus write to a unit, to the bus that has it.
    void Write(int unit, int raw, WriteDone done);

    GatewayConfig m_config;
    ReadingStore m_store;
    std::unique_ptr<MqttPublisher> m_publisher;
    std::mutex m_publisherMutex; // guards m_publisher: bus threads publish while a reload switches it
    std::vector<std::unique_ptr<BusPoller>> m_buses;
    std::unique_ptr<ModbusServer> m_modbus;
    std::mutex m_busesMutex; // guards m_buses and m_config: messages arrive on the publisher's thread
    std::mutex m_ownedMutex; // guards m_owned and m_ownedFile: bus threads find controllers
    OwnedTopics m_owned;
    bool m_decimalsUnsaved = false;
    OwnedTopicsFile m_ownedFile{{}};
    Commands m_commands;     // answers through whichever publisher runs
};
