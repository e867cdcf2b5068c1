// SPDX-License-Identifier: GPL-3.0-or-later
#include "gateway.h"

#include <algorithm>
#include <set>
#include <utility>

#include "broker_address.h"
#include "config_changes.h"
#include "log.h"
#include "plain_file.h"

namespace {

using namespace std::chrono_literals;

TopicLayout Layout(const GatewayConfig& c) {
    return {c.mqtt.topicPrefix, c.name};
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
    SaveLearnt();
}

// Decimal counts come in with the first answers, one controller after another: written together,
// once a tick (and at the stop), rather than the whole file once for each.
void Gateway::SaveLearnt() {
    const std::lock_guard lock(m_ownedMutex);
    if (m_decimalsUnsaved) {
        m_decimalsUnsaved = false;
        SaveOwned();
    }
}

Gateway::~Gateway() {
    Stop();
}

std::unique_ptr<MqttPublisher> Gateway::MakePublisher(const GatewayConfig& config, std::string* error) {
    MqttOptions o;
    o.host = config.mqtt.host;
    o.port = config.mqtt.port;
    o.clientId = config.mqtt.clientId.empty() ? DefaultClientId(config.name) : config.mqtt.clientId;
    o.statusTopic = Layout(config).Status();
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
    // Commands to this gateway's buses (one filter for all: a bus that a reload adds is heard
    // without a new connection), and Home Assistant's word that it has (re)started: nothing else
    // is read from the broker, where any client may leave anything of any size.
    o.subscriptions = {Layout(config).CommandFilter("+"), config.mqtt.haStatusTopic};
    // Readings of many buses go out together every few milliseconds, well inside what a plant's
    // monitoring can tell apart, at a fraction of the wake-ups.
    o.gather = std::chrono::milliseconds{5};
    // A Home Assistant started afresh knows only what the broker retained; a retained "online" is
    // old news, and connecting has published everything again already.
    o.onMessage = [this, haStatus = config.mqtt.haStatusTopic](const MqttIncoming& m) {
        if (m.topic != haStatus)
            m_commands.Take(m);
        else if (m.payload == "online" && !m.retained)
            Republish();
    };
    // Discovery, availability, status and the last readings come back whenever the broker does.
    o.keepState = true;
    // What the broker sends past this is not even copied: a command is refused over
    // Commands::kLongest bytes, and Home Assistant's status is a word.
    o.incomingLimit = Commands::kLongest;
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

void Gateway::Publish(const std::string& topic, std::string_view payload, bool retain) {
    const std::lock_guard lock(m_publisherMutex);
    if (m_publisher)
        m_publisher->Publish(topic, payload, retain);
}

bool Gateway::Start(const GatewayConfig& config, std::string* error) {
    {
        const std::lock_guard lock(m_busesMutex);
        m_config = config; // before any message can arrive
        m_commands.SetLayout(Layout(config));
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
    {
        const std::lock_guard lock(m_ownedMutex);
        m_ownedFile = OwnedTopicsFile(OwnedTopicsFile::PathFor(config.file));
        std::string why;
        if (m_ownedFile.Path().empty())
            LogLine(LogLevel::Info, "no state directory: what leaves the configuration while the gateway is stopped "
                                    "stays on the broker");
        else if (!m_ownedFile.Load(&m_owned, &why))
            LogLine(LogLevel::Warning, why + "; nothing owned before is cleared");
    }
    ClearWhatLeft(config);
    PublishDiscovery(config);
    StartBuses(config, nullptr);
    return true;
}

std::unique_ptr<BusPoller> Gateway::MakeBus(const BusConfig& configured, const GatewayConfig& config) {
    const BusConfig bus = WithFound(configured);
    BusEvents events;
    events.topics = Layout(config); // a new name or prefix restarts every bus
    // With the gateway's configuration of the moment: its Home Assistant settings may change
    // under a running bus.
    const auto now = [this] {
        const std::lock_guard lock(m_busesMutex);
        return m_config;
    };
    events.found = [this, now, bus](const ControllerConfig& c) {
        const GatewayConfig config = now();
        Found(config, bus.name, c.address);
        PublishController(config, bus, c, -1);
    };
    events.decimals = [this, now, bus](const ControllerConfig& c, int decimals) {
        Learnt(bus.name, c.address, decimals);
        PublishController(now(), bus, c, decimals);
    };
    events.publish = [this](const std::string& topic, std::string_view payload, bool retain) {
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
            buses.push_back(MakeBus(b, config));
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
        m_commands.SetLayout(Layout(config));
    }
    if (publisher) {
        // A bus that polls on publishes a reading again only when it changes or its heartbeat
        // falls due, an availability only when it changes: the new broker is handed what the
        // old one was last told of them, where their topics stay the same.
        for (const auto& [topic, payload] : m_publisher->State()) {
            for (const std::string& bus : changes.keptBuses) {
                const bool reading = topic.rfind(config.mqtt.topicPrefix + "/" + config.name + "/" + bus + "/", 0) == 0;
                // Nor is discovery that waited for a controller's answer (a number, a controller
                // found by the bus itself).
                const bool entity = old.mqtt.discoveryPrefix == config.mqtt.discoveryPrefix && old.name == config.name &&
                                    topic.rfind(config.mqtt.discoveryPrefix + "/", 0) == 0 &&
                                    topic.find("/" + config.name + "/" + bus + "_") != std::string::npos;
                if (reading || entity)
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
    ClearWhatLeft(config); // after the old publisher's last word on its own status topic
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
    SaveLearnt();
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
    const RetainedMessage gateway = Discovery(c).Gateway();
    Publish(gateway.topic, gateway.payload);
    for (const BusConfig& configured : c.buses) {
        const BusConfig b = WithFound(configured);
        for (const ControllerConfig& ctl : b.controllers)
            PublishController(c, b, ctl, -1);
    }
}

void Gateway::PublishController(const GatewayConfig& c, const BusConfig& bus, const ControllerConfig& ctl,
                                int decimals) {
    for (const RetainedMessage& m : Discovery(c).Controller(bus.name, ctl, decimals, ctl.readings.heartbeatS))
        Publish(m.topic, m.payload);
}

BusConfig Gateway::WithFound(const BusConfig& bus) {
    const std::lock_guard lock(m_ownedMutex);
    const auto it = m_owned.found.find(bus.name);
    return it == m_owned.found.end() ? bus : OwnedTopics::WithFound(bus, it->second);
}

void Gateway::Found(const GatewayConfig& config, const std::string& bus, int address) {
    const std::lock_guard lock(m_ownedMutex);
    m_owned.found[bus].insert(address);
    m_owned = OwnedTopics::Of(config, m_owned);
    SaveOwned();
}

void Gateway::Learnt(const std::string& bus, int address, int decimals) {
    const std::lock_guard lock(m_ownedMutex);
    auto& counts = m_owned.decimals[bus];
    if (const auto it = counts.find(address); it != counts.end() && it->second == decimals)
        return;
    counts[address] = decimals;
    m_decimalsUnsaved = true; // saved by SaveLearnt
}

void Gateway::SaveOwned() {
    std::string why;
    if (!m_ownedFile.Path().empty() && !m_ownedFile.Save(m_owned, &why))
        LogLine(LogLevel::Warning, why + ": what leaves the configuration while the gateway is stopped stays on the broker");
}

void Gateway::ClearWhatLeft(const GatewayConfig& now) {
    const std::lock_guard lock(m_ownedMutex);
    OwnedTopics owned = OwnedTopics::Of(now, m_owned);
    int cleared = 0;
    for (const std::string& topic : m_owned.topics) {
        if (owned.topics.count(topic) == 0) {
            Publish(topic, "");
            ++cleared;
        }
    }
    if (cleared > 0)
        LogLine(LogLevel::Info, std::to_string(cleared) + " retained topics of controllers, buses or a gateway name "
                                                          "that left the configuration cleared");
    m_owned = std::move(owned);
    SaveOwned();
}

void Gateway::Republish() {
    const std::lock_guard lock(m_publisherMutex);
    if (m_publisher)
        m_publisher->RepublishState();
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
