// SPDX-License-Identifier: GPL-3.0-or-later
#include "gateway.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "broker_address.h"
#include "config_changes.h"
#include "log.h"
#include "plain_file.h"

namespace {

using namespace std::chrono_literals;

std::string Address(int address) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", address);
    return text;
}

// What every bus's topics begin with (then BUS/ADDR/...): the pollers' prefix, and what the state
// handed to a new broker is sorted by.
std::string BusTopics(const GatewayConfig& c) {
    return c.mqtt.topicPrefix;
}

std::string StatusTopic(const GatewayConfig& c) {
    return c.mqtt.topicPrefix + "/" + c.name + "/status";
}

std::string NodeId(const GatewayConfig& c, const std::string& bus, int address) {
    return c.name + "_" + bus + "_" + Address(address);
}

// Every discovery topic of one controller, with its component.
std::vector<std::string> DiscoveryTopics(const GatewayConfig& c, const std::string& bus, int address) {
    const std::string base = c.mqtt.discoveryPrefix + "/";
    const std::string node = NodeId(c, bus, address);
    return {base + "sensor/" + node + "/pv/config", base + "sensor/" + node + "/sv/config",
            base + "number/" + node + "/sv/config"};
}

} // namespace

Gateway::Gateway()
    : m_commands(
          TopicLayout(),
          [this](const std::string& bus, int address, const std::string& text, WriteDone done) {
              WriteCommand(bus, address, text, std::move(done));
          },
          [this](const std::string& topic, const std::string& payload) { Publish(topic, payload, false); },
          [](const std::string& line) { LogLine(LogLevel::Warning, line); }) {}

void Gateway::Tick() {
    m_commands.Tick();
}

Gateway::~Gateway() {
    Stop();
}

std::unique_ptr<MqttPublisher> Gateway::MakePublisher(const GatewayConfig& config, std::string* error) {
    MqttOptions o;
    o.host = config.mqtt.host;
    o.port = config.mqtt.port;
    o.clientId = config.mqtt.clientId.empty() ? "orvel-gateway-" + config.name : config.mqtt.clientId;
    o.statusTopic = StatusTopic(config);
    o.username = config.mqtt.username;
    if (!config.mqtt.passwordFile.empty()) {
        std::string text;
        std::string why;
        if (!ReadPlainFile(config.mqtt.passwordFile, &text, &why)) {
            *error = "cannot read the MQTT password: " + why;
            return nullptr;
        }
        o.password = text.substr(0, text.find('\n')); // the first line
        if (o.password.empty()) {
            *error = "cannot read the MQTT password: " + config.mqtt.passwordFile + " has no password on its first line";
            return nullptr;
        }
    }
    o.cafile = config.mqtt.cafile;
    o.capath = config.mqtt.capath;
    o.certfile = config.mqtt.certfile;
    o.keyfile = config.mqtt.keyfile;
    o.tlsVersion = config.mqtt.tlsVersion;
    o.insecure = config.mqtt.insecure;
    o.useOsCerts = config.mqtt.useOsCerts;
    // Commands to this gateway's buses, and the retained discovery of this gateway's controllers,
    // so that a controller that left the file while the gateway was stopped has its entities
    // removed too. One filter for every bus of the gateway: a bus that a reload adds is heard
    // without a new connection.
    o.subscriptions = {TopicLayout(config.mqtt.topicPrefix, config.name).CommandFilter("+"),
                       config.mqtt.discoveryPrefix + "/+/+/+/config"};
    // Readings of many buses go out together every few milliseconds, well inside what a plant's
    // monitoring can tell apart, at a fraction of the wake-ups.
    o.gather = std::chrono::milliseconds{5};
    o.onMessage = [this, discovery = config.mqtt.discoveryPrefix + "/"](const MqttIncoming& m) {
        if (m.topic.rfind(discovery, 0) == 0)
            OnDiscovery(m.topic, m.payload);
        else
            m_commands.Take(m);
    };
    // Discovery, availability, status and the last readings come back whenever the broker does.
    o.keepState = true;
    // What the broker sends past this is not even copied: a command is refused over
    // Commands::kLongest bytes, and a discovery configuration is a few hundred.
    o.incomingLimit = 16 * 1024;
    auto publisher = std::make_unique<MqttPublisher>(o, [](const std::string& line) {
        LogLine(line.find("connected") != std::string::npos ? LogLevel::Notice : LogLevel::Warning, line);
    });
    if (!publisher->Prepare(error))
        return nullptr;
    return publisher;
}

std::unique_ptr<ModbusServer> Gateway::MakeModbus(const ModbusConfig& config, std::string* error) {
    auto modbus = std::make_unique<ModbusServer>(
        config, m_store, [this](int unit, int raw, WriteDone done) { Write(unit, raw, std::move(done)); });
    if (!modbus->Start(error))
        return nullptr;
    return modbus;
}

void Gateway::SwitchPublisher(std::unique_ptr<MqttPublisher> fresh) {
    std::unique_ptr<MqttPublisher> old;
    {
        // From here on readings wait in the new one's queue while the old one says goodbye.
        const std::lock_guard lock(m_publisherMutex);
        old = std::exchange(m_publisher, std::move(fresh));
    }
    if (old)
        old->Stop(1s); // "offline" first, so that on the same broker it comes before the new "online"
    std::string error;
    if (!m_publisher->Start(&error)) // prepared already: only the thread is left to start
        LogLine(LogLevel::Error, error);
}

void Gateway::Publish(const std::string& topic, const std::string& payload, bool retain) {
    const std::lock_guard lock(m_publisherMutex);
    if (m_publisher)
        m_publisher->Publish(topic, payload, retain);
}

bool Gateway::Start(const GatewayConfig& config, std::string* error) {
    {
        const std::lock_guard lock(m_busesMutex);
        m_config = config; // before any message can arrive
        m_commands.SetLayout(TopicLayout(config.mqtt.topicPrefix, config.name));
    }
    auto publisher = MakePublisher(config, error);
    if (!publisher)
        return false;
    if (config.modbus.enabled) {
        m_modbus = MakeModbus(config.modbus, error);
        if (!m_modbus)
            return false;
    }
    SwitchPublisher(std::move(publisher));
    PublishDiscovery(config);
    StartBuses(config, nullptr);
    return true;
}

std::unique_ptr<BusPoller> Gateway::MakeBus(const BusConfig& bus, const std::string& topicPrefix) {
    BusEvents events;
    events.topicPrefix = topicPrefix;
    // With the gateway's configuration of the moment: its name may change under a running bus.
    events.found = [this, name = bus.name](const ControllerConfig& c) {
        GatewayConfig now;
        {
            const std::lock_guard lock(m_busesMutex);
            now = m_config;
        }
        PublishController(now, name, c);
    };
    events.publish = [this](const std::string& topic, const std::string& payload, bool retain) {
        Publish(topic, payload, retain);
    };
    return std::make_unique<BusPoller>(bus, events, m_store);
}

void Gateway::StartBuses(const GatewayConfig& config, const std::vector<std::string>* names) {
    std::vector<BusPoller*> started;
    const std::lock_guard lock(m_busesMutex);
    std::vector<std::unique_ptr<BusPoller>> buses;
    for (const BusConfig& b : config.buses) {
        const auto running = std::find_if(m_buses.begin(), m_buses.end(),
                                          [&b](const auto& bus) { return bus && bus->Config().name == b.name; });
        if (running != m_buses.end()) {
            buses.push_back(std::move(*running));
        } else if (names == nullptr || std::find(names->begin(), names->end(), b.name) != names->end()) {
            buses.push_back(MakeBus(b, BusTopics(config)));
            started.push_back(buses.back().get());
        }
    }
    m_buses = std::move(buses); // in the file's order: an address on two buses is written on the first
    for (BusPoller* bus : started)
        bus->Start();
}

void Gateway::StopBuses(const std::vector<std::string>* names) {
    std::vector<std::unique_ptr<BusPoller>> stopped;
    {
        const std::lock_guard lock(m_busesMutex);
        for (auto& bus : m_buses) {
            if (names == nullptr || std::find(names->begin(), names->end(), bus->Config().name) != names->end())
                stopped.push_back(std::move(bus));
        }
        std::erase(m_buses, nullptr);
    }
    // Outside the lock: a bus thread may be waiting for it to publish a controller it found.
    for (auto& bus : stopped) {
        bus->Stop();
        m_store.Release(bus->Config().name);
    }
}

bool Gateway::Reload(const GatewayConfig& config, std::string* error) {
    const ConfigChanges changes = CompareConfigs(m_config, config);
    if (changes.None()) {
        LogLine(LogLevel::Info, "reload: nothing changed");
        return true;
    }
    // Everything new is built and bound before anything running is touched; failing here leaves
    // the running configuration as it was.
    std::unique_ptr<MqttPublisher> publisher;
    if (changes.broker && !(publisher = MakePublisher(config, error)))
        return false;
    std::unique_ptr<ModbusServer> modbus;
    if (changes.modbusListen && config.modbus.enabled && !(modbus = MakeModbus(config.modbus, error)))
        return false;

    const GatewayConfig old = m_config;
    std::vector<std::string> leaving = changes.stoppedBuses; // by their old names
    leaving.insert(leaving.end(), changes.restartedBuses.begin(), changes.restartedBuses.end());
    StopBuses(&leaving);
    {
        const std::lock_guard lock(m_busesMutex);
        m_config = config; // before the new publisher hears anything
        m_commands.SetLayout(TopicLayout(config.mqtt.topicPrefix, config.name));
    }
    if (publisher) {
        // A bus that polls on publishes a reading again only when it changes or its heartbeat
        // falls due, an availability only when it changes: the new broker is handed what the
        // old one was last told of them, where their topics stay the same.
        for (const auto& [topic, payload] : m_publisher->State()) {
            for (const std::string& bus : changes.keptBuses) {
                const bool reading = topic.rfind(BusTopics(config) + "/" + bus + "/", 0) == 0;
                // Discovery of the controllers such a bus found by itself is not announced again.
                const bool found = old.mqtt.discoveryPrefix == config.mqtt.discoveryPrefix && old.name == config.name &&
                                   topic.rfind(config.mqtt.discoveryPrefix + "/", 0) == 0 &&
                                   topic.find("/" + config.name + "_" + bus + "_") != std::string::npos;
                if (reading || found)
                    publisher->Publish(topic, payload);
            }
        }
        SwitchPublisher(std::move(publisher));
    }
    if (changes.modbusListen) {
        if (m_modbus)
            m_modbus->Stop();
        m_modbus = std::move(modbus);
    } else if (changes.modbusSettings && m_modbus) {
        m_modbus->Apply(config.modbus);
    }
    EmptyDiscovery(old, config);
    PublishDiscovery(config);
    std::vector<std::string> starting = changes.startedBuses;
    starting.insert(starting.end(), changes.restartedBuses.begin(), changes.restartedBuses.end());
    StartBuses(config, &starting);
    for (const std::string& line : changes.lines)
        LogLine(LogLevel::Notice, "reload: " + line);
    return true;
}

void Gateway::Stop() {
    if (m_modbus)
        m_modbus->Stop();
    StopBuses(nullptr);
    std::unique_ptr<MqttPublisher> publisher;
    {
        const std::lock_guard lock(m_publisherMutex);
        publisher = std::move(m_publisher);
    }
    if (publisher)
        publisher->Stop(1s); // "offline" first, then whatever is still queued, within the second
    m_modbus.reset();
}

bool Gateway::AllAlive() const {
    return StalledBus().empty();
}

std::string Gateway::StalledBus() const {
    for (const auto& bus : m_buses) {
        if (!bus->Alive())
            return bus->Config().name;
    }
    return {};
}

void Gateway::PublishDiscovery(const GatewayConfig& c) {
    using nlohmann::ordered_json;
    const std::string status = StatusTopic(c);
    const std::string gatewayId = "orvelseries_" + c.name;
    ordered_json gateway;
    gateway["name"] = "Gateway " + c.name;
    gateway["unique_id"] = gatewayId + "_status";
    gateway["state_topic"] = status;
    gateway["payload_on"] = "online";
    gateway["payload_off"] = "offline";
    gateway["device_class"] = "connectivity";
    gateway["device"] = {{"identifiers", {gatewayId}}, {"name", "OrvelSeries gateway " + c.name}};
    Publish(c.mqtt.discoveryPrefix + "/binary_sensor/" + gatewayId + "/status/config", gateway.dump());

    for (const BusConfig& b : c.buses) {
        for (const ControllerConfig& ctl : b.controllers)
            PublishController(c, b.name, ctl);
    }
}

void Gateway::PublishController(const GatewayConfig& c, const std::string& bus, const ControllerConfig& ctl) {
    using nlohmann::ordered_json;
    const std::string status = StatusTopic(c);
    const std::string gatewayId = "orvelseries_" + c.name;
    const std::string node = NodeId(c, bus, ctl.address);
    const std::string base = c.mqtt.topicPrefix + "/" + bus + "/" + Address(ctl.address) + "/";
    ordered_json device = {{"identifiers", {"orvelseries_" + bus + "_" + Address(ctl.address)}},
                           {"name", ctl.name},
                           {"model", "bus " + bus + ", address " + Address(ctl.address)},
                           {"via_device", gatewayId}};
    ordered_json availability = ordered_json::array({{{"topic", base + "availability"}}, {{"topic", status}}});
    const auto common = [&](ordered_json& e, const char* item) {
        e["unique_id"] = node + "_" + item;
        e["state_topic"] = base + item;
        e["value_template"] = "{{ value_json.value }}";
        e["unit_of_measurement"] = ctl.unit;
        e["availability"] = availability;
        e["availability_mode"] = "all";
        e["device"] = device;
    };
    ordered_json pv;
    pv["name"] = "PV";
    common(pv, "pv");
    if (ctl.unit == "°C" || ctl.unit == "°F" || ctl.unit == "K")
        pv["device_class"] = "temperature";
    pv["state_class"] = "measurement";
    const std::vector<std::string> topics = DiscoveryTopics(c, bus, ctl.address);
    Publish(topics[0], pv.dump());
    ordered_json sv;
    sv["name"] = "SV";
    common(sv, "sv");
    if (ctl.allowWrite) {
        sv["command_topic"] = TopicLayout(c.mqtt.topicPrefix, c.name).Controller(bus, ctl.address, "sv/set");
        sv["min"] = ctl.min;
        sv["max"] = ctl.max;
        sv["step"] = 0.1;
        sv["mode"] = "box";
        Publish(topics[1], ""); // not both a sensor and a number
        Publish(topics[2], sv.dump());
    } else {
        Publish(topics[2], "");
        Publish(topics[1], sv.dump());
    }
}

void Gateway::EmptyDiscovery(const GatewayConfig& old, const GatewayConfig& now) {
    std::set<std::string> kept;
    for (const BusConfig& b : now.buses) {
        for (const ControllerConfig& ctl : b.controllers)
            kept.insert(NodeId(now, b.name, ctl.address));
    }
    for (const BusConfig& b : old.buses) {
        for (const ControllerConfig& ctl : b.controllers) {
            if (kept.count(NodeId(old, b.name, ctl.address)) != 0 && old.mqtt.discoveryPrefix == now.mqtt.discoveryPrefix)
                continue;
            for (const std::string& topic : DiscoveryTopics(old, b.name, ctl.address))
                Publish(topic, "");
            LogLine(LogLevel::Info, "controller " + Address(ctl.address) + " of bus " + b.name +
                                        " left the configuration: its discovery is removed");
        }
    }
}

void Gateway::Write(int unit, int raw, WriteDone done) {
    const ControllerSnapshot target = m_store.Get(unit);
    std::string why;
    {
        const std::lock_guard lock(m_busesMutex);
        for (auto& bus : m_buses) {
            if (target.known && bus->Config().name == target.bus) {
                bus->QueueWrite(target.address, raw, &why, std::move(done));
                return;
            }
        }
    }
    done(WriteResult::Invalid, "no controller has Modbus unit " + std::to_string(unit));
}

void Gateway::OnDiscovery(const std::string& topic, const std::string& payload) {
    if (payload.empty())
        return;
    const auto entity = nlohmann::json::parse(payload, nullptr, false);
    if (entity.is_discarded() || !entity.is_object() || !entity.contains("device") || !entity["device"].is_object())
        return;
    const auto& device = entity["device"];
    const std::lock_guard lock(m_busesMutex);
    // Only what this gateway announced: its controllers are reached through it.
    if (!device.contains("via_device") || device["via_device"] != "orvelseries_" + m_config.name)
        return;
    for (const BusConfig& b : m_config.buses) {
        for (const ControllerConfig& c : b.controllers) {
            for (const std::string& mine : DiscoveryTopics(m_config, b.name, c.address)) {
                if (mine == topic)
                    return;
            }
        }
    }
    for (const BusConfig& b : m_config.buses) {
        // A bus that discovers its controllers announces them only once it has found them.
        if (b.discover && topic.find("/" + m_config.name + "_" + b.name + "_") != std::string::npos)
            return;
    }
    Publish(topic, "");
    LogLine(LogLevel::Info, "discovery " + topic + " is of no controller in the configuration: removed");
}

void Gateway::WriteCommand(const std::string& bus, int address, const std::string& text, WriteDone done) {
    const std::lock_guard lock(m_busesMutex);
    for (auto& b : m_buses) {
        if (b->Config().name == bus) {
            std::string why;
            b->QueueWriteText(address, text, &why, std::move(done));
            return;
        }
    }
    done(WriteResult::Invalid, "no bus named '" + bus + "'");
}
