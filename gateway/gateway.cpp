// SPDX-License-Identifier: GPL-3.0-or-later
#include "gateway.h"

#include <nlohmann/json.hpp>

#include <set>

#include "broker_address.h"
#include "log.h"
#include "plain_file.h"

namespace {

using namespace std::chrono_literals;

std::string Address(int address) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", address);
    return text;
}

std::string StatusTopic(const GatewayConfig& c) {
    return c.mqtt.topicPrefix + "/" + c.name + "/status";
}

std::string NodeId(const GatewayConfig& c, const std::string& bus, int address) {
    return c.name + "_" + bus + "_" + Address(address);
}

bool SameMqtt(const MqttConfig& a, const MqttConfig& b) {
    return a.host == b.host && a.port == b.port && a.clientId == b.clientId && a.username == b.username &&
           a.passwordFile == b.passwordFile && a.cafile == b.cafile && a.capath == b.capath && a.certfile == b.certfile &&
           a.keyfile == b.keyfile && a.tlsVersion == b.tlsVersion && a.insecure == b.insecure &&
           a.useOsCerts == b.useOsCerts && a.topicPrefix == b.topicPrefix && a.discoveryPrefix == b.discoveryPrefix;
}

// Every discovery topic of one controller, with its component.
std::vector<std::string> DiscoveryTopics(const GatewayConfig& c, const std::string& bus, int address) {
    const std::string base = c.mqtt.discoveryPrefix + "/";
    const std::string node = NodeId(c, bus, address);
    return {base + "sensor/" + node + "/pv/config", base + "sensor/" + node + "/sv/config",
            base + "number/" + node + "/sv/config"};
}

} // namespace

Gateway::Gateway() = default;

Gateway::~Gateway() {
    Stop();
}

bool Gateway::StartPublisher(const GatewayConfig& config, std::string* error) {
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
            return false;
        }
        o.password = text.substr(0, text.find('\n')); // the first line
        if (o.password.empty()) {
            *error = "cannot read the MQTT password: " + config.mqtt.passwordFile + " has no password on its first line";
            return false;
        }
    }
    o.cafile = config.mqtt.cafile;
    o.capath = config.mqtt.capath;
    o.certfile = config.mqtt.certfile;
    o.keyfile = config.mqtt.keyfile;
    o.tlsVersion = config.mqtt.tlsVersion;
    o.insecure = config.mqtt.insecure;
    o.useOsCerts = config.mqtt.useOsCerts;
    // Commands, and the retained discovery of this gateway's controllers, so that a controller
    // that left the file while the gateway was stopped has its entities removed too.
    o.subscriptions = {config.mqtt.topicPrefix + "/+/+/sv/set", config.mqtt.discoveryPrefix + "/+/+/+/config"};
    // Readings of many buses go out together every few milliseconds, well inside what a plant's
    // monitoring can tell apart, at a fraction of the wake-ups.
    o.gather = std::chrono::milliseconds{5};
    o.onMessage = [this, discovery = config.mqtt.discoveryPrefix + "/"](const MqttIncoming& m) {
        if (m.topic.rfind(discovery, 0) == 0)
            OnDiscovery(m.topic, m.payload);
        else
            OnCommand(m.topic, m.payload);
    };
    // Discovery, availability, status and the last readings come back whenever the broker does.
    o.keepState = true;
    auto publisher = std::make_unique<MqttPublisher>(o, [](const std::string& line) {
        LogLine(line.find("connected") != std::string::npos ? LogLevel::Notice : LogLevel::Warning, line);
    });
    if (!publisher->Start(error))
        return false;
    m_publisher = std::move(publisher);
    return true;
}

bool Gateway::Start(const GatewayConfig& config, std::string* error) {
    {
        const std::lock_guard lock(m_busesMutex);
        m_config = config; // before any message can arrive
    }
    if (!StartPublisher(config, error))
        return false;
    if (config.modbus.enabled) {
        auto modbus = std::make_unique<ModbusServer>(
            config.modbus, m_store, [this](int unit, int raw, WriteDone done) { Write(unit, raw, std::move(done)); });
        if (!modbus->Start(error)) {
            m_publisher->Stop(0ms);
            m_publisher.reset();
            return false;
        }
        m_modbus = std::move(modbus);
    }
    PublishDiscovery(config);
    StartBuses(config);
    return true;
}

void Gateway::StartBuses(const GatewayConfig& config) {
    const std::lock_guard lock(m_busesMutex);
    m_store.Clear();
    MqttPublisher* publisher = m_publisher.get();
    for (const BusConfig& b : config.buses) {
        BusEvents events;
        events.topicPrefix = config.mqtt.topicPrefix;
        events.found = [this, config, name = b.name](const ControllerConfig& c) { PublishController(config, name, c); };
        events.publish = [publisher](const std::string& topic, const std::string& payload, bool retain) {
            publisher->Publish(topic, payload, retain);
        };
        m_buses.push_back(std::make_unique<BusPoller>(b, events, m_store));
    }
    for (auto& bus : m_buses)
        bus->Start();
}

void Gateway::StopBuses() {
    std::vector<std::unique_ptr<BusPoller>> buses;
    {
        const std::lock_guard lock(m_busesMutex);
        buses.swap(m_buses);
    }
    for (auto& bus : buses)
        bus->Stop();
}

bool Gateway::Reload(const GatewayConfig& config, std::string* error) {
    std::unique_ptr<ModbusServer> modbus;
    const bool modbusChanged = config.modbus != m_config.modbus;
    if (modbusChanged && m_modbus) {
        m_modbus->Stop();
        m_modbus.reset();
    }
    if (modbusChanged && config.modbus.enabled) {
        modbus = std::make_unique<ModbusServer>(
            config.modbus, m_store, [this](int unit, int raw, WriteDone done) { Write(unit, raw, std::move(done)); });
        if (!modbus->Start(error))
            return false;
    }
    StopBuses();
    EmptyDiscovery(m_config, config);
    const GatewayConfig old = m_config;
    {
        const std::lock_guard lock(m_busesMutex);
        m_config = config; // before the new publisher hears anything
    }
    if (!SameMqtt(config.mqtt, old.mqtt) || config.name != old.name) {
        m_publisher->Stop(1s);
        m_publisher.reset();
        if (!StartPublisher(config, error)) {
            {
                const std::lock_guard lock(m_busesMutex);
                m_config = old;
            }
            std::string again;
            StartPublisher(old, &again);
            StartBuses(old);
            return false;
        }
    }
    if (modbus)
        m_modbus = std::move(modbus);
    PublishDiscovery(config);
    StartBuses(config);
    return true;
}

void Gateway::Stop() {
    if (m_modbus)
        m_modbus->Stop();
    StopBuses();
    if (m_publisher)
        m_publisher->Stop(1s); // "offline" first, then whatever is still queued, within the second
    m_publisher.reset();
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
    m_publisher->Publish(c.mqtt.discoveryPrefix + "/binary_sensor/" + gatewayId + "/status/config", gateway.dump());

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
    m_publisher->Publish(topics[0], pv.dump());
    ordered_json sv;
    sv["name"] = "SV";
    common(sv, "sv");
    if (ctl.allowWrite) {
        sv["command_topic"] = base + "sv/set";
        sv["min"] = ctl.min;
        sv["max"] = ctl.max;
        sv["step"] = 0.1;
        sv["mode"] = "box";
        m_publisher->Publish(topics[1], ""); // not both a sensor and a number
        m_publisher->Publish(topics[2], sv.dump());
    } else {
        m_publisher->Publish(topics[2], "");
        m_publisher->Publish(topics[1], sv.dump());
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
                m_publisher->Publish(topic, "");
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
    m_publisher->Publish(topic, "");
    LogLine(LogLevel::Info, "discovery " + topic + " is of no controller in the configuration: removed");
}

void Gateway::OnCommand(const std::string& topic, const std::string& payload) {
    // PREFIX/BUS/ADDR/sv/set
    std::string prefix;
    {
        const std::lock_guard lock(m_busesMutex);
        prefix = m_config.mqtt.topicPrefix;
    }
    std::string why;
    std::string rest = topic.substr(std::min(topic.size(), prefix.size() + 1));
    const size_t slash = rest.find('/');
    const std::string bus = rest.substr(0, slash);
    const std::string addressText = slash == std::string::npos ? "" : rest.substr(slash + 1, rest.find('/', slash + 1) - slash - 1);
    int address = 0;
    if (addressText.size() == 2 && std::isdigit(static_cast<unsigned char>(addressText[0])) != 0 &&
        std::isdigit(static_cast<unsigned char>(addressText[1])) != 0)
        address = std::stoi(addressText);
    std::string value = payload;
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())) != 0)
        value.pop_back();
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())) != 0)
        value.erase(value.begin());
    bool queued = false;
    {
        const std::lock_guard lock(m_busesMutex);
        BusPoller* target = nullptr;
        for (auto& b : m_buses) {
            if (b->Config().name == bus)
                target = b.get();
        }
        if (target == nullptr)
            why = "no bus named '" + bus + "'";
        else if (address < 1)
            why = "'" + addressText + "' is no address";
        else
            queued = target->QueueWriteText(address, value, &why);
    }
    if (!queued)
        LogLine(LogLevel::Warning, "MQTT write '" + value.substr(0, 40) + "' on " + topic + " refused: " + why);
}
