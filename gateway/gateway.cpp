// SPDX-License-Identifier: GPL-3.0-or-later
#include "gateway.h"

#include <poll.h>

#include <algorithm>
#include <utility>

#include "broker_options.h"
#include "broker_address.h"
#include "config_changes.h"
#include "handover.h"
#include "log.h"
#include "status_site.h"
#include "topic_layout.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Prefix and gateway name are what the topics are built from here, which is why CompareConfigs
// restarts all buses when either changes.
TopicLayout Layout(const GatewayConfig& c) {
    return {c.mqtt.topicPrefix, c.name};
}

// A null list stands for all names, as Start and Stop use it; an empty list matches none.
bool Named(const std::vector<std::string>* names, const std::string& name) {
    return names == nullptr || std::find(names->begin(), names->end(), name) != names->end();
}

} // namespace

// The layout is a placeholder until Start sets the real one. The callbacks capture this and look
// up m_publisher at the time of the call, so they follow a reload to the new publisher and drop
// the message while there is none.
Gateway::Gateway()
    : m_commands(
          TopicLayout(),
          [this](const std::string& bus, int address, const std::string& text, WriteDone done) {
              WriteCommand(bus, address, text, std::move(done));
          },
          [this](const std::string& topic, const std::string& payload) {
              if (m_publisher)
                  m_publisher->Publish(topic, payload, false);
          },
          [](const std::string& line) { LogLine(LogLevel::Warning, line); }) {}

// Stop may have run already, or Start may have failed halfway; Stop checks for what is absent, so
// both are fine.
Gateway::~Gateway() {
    Stop();
}

// Builds and prepares a publisher without starting its thread, so that a reload can still give up
// while the old one runs. SwitchPublisher starts it. Null with *error set when the options or the
// preparation fail.
std::unique_ptr<MqttPublisher> Gateway::MakePublisher(const GatewayConfig& config, std::string* error) {
    MqttOptions o;
    if (!BrokerOptions(config, &o, error))
        return nullptr;
    // Commands and Home Assistant's status go to the owner thread, as everything else does.
    o.onMessage = [&events = m_events](const MqttIncoming& m) { events.PostIncoming(m); };
    auto publisher = std::make_unique<MqttPublisher>(o, [](const std::string& line) {
        LogLine(line.find("connected") != std::string::npos ? LogLevel::Notice : LogLevel::Warning, line);
    });
    if (!publisher->Prepare(error))
        return nullptr;
    return publisher;
}

// running is the server being replaced, or null at start; the new one may take over its socket
// when the port stays the same. A write request is posted as an event, so Write runs on the owner
// thread and not on the server's.
std::unique_ptr<ModbusServer> Gateway::MakeModbus(const ModbusConfig& config, std::string* error,
                                                  ModbusServer* running) {
    auto modbus = std::make_unique<ModbusServer>(config, m_store, [&events = m_events](int unit, int raw, WriteDone done) {
        events.PostModbusWrite(unit, raw, std::move(done));
    });
    if (!modbus->Start(error, running))
        return nullptr;
    return modbus;
}

std::unique_ptr<HttpListener> Gateway::MakeHttp(const HttpConfig& config, std::string* error) {
    auto http = std::make_unique<HttpListener>();
    // On the listener's thread: the latest view, whole, never waiting on a bus or on this thread.
    const auto serve = [&health = m_health](std::string_view method, std::string_view path) {
        // Get() is dereferenced unchecked, so a view must have been put before the listener
        // starts; Start calls GatherHealth ahead of MakeHttp for that. The shared pointer keeps
        // this view alive while the page is made, even if a newer one replaces it meanwhile.
        return ServeStatus(method, path, *health.Get(), std::chrono::system_clock::now());
    };
    if (!http->Start(config.host, config.port, HttpLimits{}, serve, error)) {
        *error = "HTTP: " + *error;
        return nullptr;
    }
    return http;
}

// Collects a fresh view on the owner thread and puts it in place whole, so that readers on other
// threads get either the old or the new one. The same view feeds the health topics and the HTTP
// pages.
void Gateway::GatherHealth() {
    auto gateway = std::make_shared<GatewayReport>();
    gateway->name = m_config.name;
    gateway->version = ORVEL_VERSION;
    gateway->started = m_started;
    if (m_publisher) {
        gateway->brokerConnected = m_publisher->Connected();
        // Taken and not yet settled: queued, or sent and waiting for the broker's acknowledgement.
        const uint64_t settled =
            m_publisher->Delivered() + m_publisher->Dropped() + m_publisher->Replaced() + m_publisher->Refused();
        const uint64_t taken = m_publisher->Accepted();
        // With 10 taken, 7 delivered and 1 replaced, 2 are queued. The counters are read one after
        // another while the publisher's thread may be moving them; without the check a settled
        // count ahead of taken would wrap the unsigned difference to a huge number.
        gateway->queuedMessages = taken > settled ? taken - settled : 0;
        gateway->replacedMessages = m_publisher->Replaced();
    }
    gateway->modbusClients = m_modbus ? static_cast<uint64_t>(m_modbus->Clients()) : 0;
    gateway->refusedCommands = m_commands.RefusedTotal();
    // The listener's own port once it is up; the configured one for the first view, which Start
    // gathers before the listener exists.
    if (m_config.http.enabled)
        gateway->httpAddress = "http://" + BrokerText(m_config.http.host, m_http ? m_http->Port() : m_config.http.port) + "/";
    HealthView view;
    view.gateway = std::move(gateway);
    for (const auto& bus : m_buses)
        view.buses.push_back(bus->Report());
    if (m_publisher)
        m_healthTopics.Publish(view, Layout(m_config), *m_publisher, std::chrono::steady_clock::now());
    // Last, because the view is moved from here on and the health topics above still needed it.
    m_health.Put(std::move(view));
}

// Reads the last gathered view and not the buses themselves, so it is as old as the last
// GatherHealth. Example: "2 buses (1 line down), 3 of 5 controllers answering, broker connected".
std::string Gateway::StatusLine() const {
    const std::shared_ptr<const HealthView> view = m_health.Get();
    if (!view)
        return "starting";
    size_t controllers = 0;
    size_t answering = 0;
    size_t linesDown = 0;
    for (const auto& bus : view->buses) {
        // Any state other than Open counts as down.
        linesDown += bus->line == LineState::Open ? 0 : 1;
        for (const ControllerReport& c : bus->controllers) {
            ++controllers;
            answering += c.availability == 1 ? 1 : 0;
        }
    }
    const size_t buses = view->buses.size();
    std::string line = std::to_string(buses) + (buses == 1 ? " bus" : " buses");
    if (linesDown > 0)
        line += " (" + std::to_string(linesDown) + " line" + (linesDown == 1 ? "" : "s") + " down)";
    line += ", " + std::to_string(answering) + " of " + std::to_string(controllers) + " controllers answering, broker " +
            (view->gateway->brokerConnected ? "connected" : "not connected");
    return line;
}

// fresh must not be null. The outlet is pointed at the new publisher before the old one is stopped
// and freed, so no bus thread is left publishing into an object that is going away. If the thread
// fails to start, that is logged and the publisher stays in place.
void Gateway::SwitchPublisher(std::unique_ptr<MqttPublisher> fresh) {
    std::unique_ptr<MqttPublisher> old = std::exchange(m_publisher, std::move(fresh));
    m_outlet.Set(m_publisher.get()); // from here on readings wait in the new one's queue
    m_healthTopics.Forget();
    if (old)
        old->Stop(1s); // "offline" first, so that on the same broker it comes before the new "online"
    std::string error;
    if (!m_publisher->Start(&error)) // prepared already: only the thread is left to start
        LogLine(LogLevel::Error, error);
}

// On false, what was built so far stays in the members until Stop or the destructor clears it. No
// bus is started before everything that can fail has succeeded.
bool Gateway::Start(const GatewayConfig& config, std::string* error) {
    if (!m_events.Ready(error))
        return false;
    m_config = config; // before any message can arrive
    m_commands.SetLayout(Layout(config));
    m_started = std::chrono::system_clock::now();
    GatherHealth(); // the listener always has a view to serve
    auto publisher = MakePublisher(config, error);
    if (!publisher)
        return false;
    if (config.modbus.enabled) {
        m_modbus = MakeModbus(config.modbus, error);
        if (!m_modbus)
            return false;
    }
    if (config.http.enabled) {
        m_http = MakeHttp(config.http, error);
        if (!m_http)
            return false;
    }
    // Before MakeBuses, which asks m_owned for each bus together with its found controllers.
    m_owned.Load(config);
    Shares shares;
    if (!MakeShares(config, &shares, error))
        return false;
    // The listeners move into m_shares first, so MakeBuses below is given an empty set of fresh
    // ones and finds each exchange there.
    SwitchShares(config, std::move(shares));
    Buses buses;
    if (!MakeBuses(config, nullptr, {}, &buses, error))
        return false;
    // Ahead of StartBuses, so that the first readings already find a publisher behind the outlet.
    SwitchPublisher(std::move(publisher));
    m_owned.ClearWhatLeft(config, *m_publisher);
    m_owned.PublishDiscovery(config, *m_publisher);
    StartBuses(config, std::move(buses));
    GatherHealth();
    return true;
}

// Builds listeners for shared buses that have none running at the same name, host and port, and
// leaves m_shares alone. On failure *made keeps those already built; Reload's fail clears them.
bool Gateway::MakeShares(const GatewayConfig& config, Shares* made, std::string* error) {
    for (const BusConfig& b : config.buses) {
        if (!b.Shared())
            continue;
        const auto running = m_shares.find(b.name);
        if (running != m_shares.end() && running->second->Host() == b.shareHost && running->second->Port() == b.sharePort)
            continue; // kept, socket and clients
        // Any running listener on this port (another bus's before a rename, or this one's on
        // another address) may have to let go of it.
        ShareListener* samePort = nullptr;
        // Example: bus a, shared on port 7000, is renamed to b. Nothing runs under b, but a's
        // listener holds the port, so it is passed to Start as the one to take over from.
        for (const auto& [name, listener] : m_shares) {
            if (listener->Port() == b.sharePort)
                samePort = listener.get();
        }
        auto listener = std::make_unique<ShareListener>(b);
        if (!listener->Start(error, samePort))
            return false;
        made->emplace(b.name, std::move(listener));
    }
    return true;
}

// For a reload that failed: a listener that had given up its socket starts again. The new
// listeners must be destroyed first, or they would still hold the port. One that cannot start is
// logged, and the rest still get their turn.
void Gateway::ResumeShares() {
    for (const auto& [name, listener] : m_shares) {
        std::string error;
        if (!listener->Running() && !listener->Start(&error))
            LogLine(LogLevel::Error, error);
    }
}

void Gateway::SwitchShares(const GatewayConfig& config, Shares made) {
    for (auto it = m_shares.begin(); it != m_shares.end();) {
        const auto bus = std::find_if(config.buses.begin(), config.buses.end(),
                                      [&it](const BusConfig& b) { return b.name == it->first; });
        // Goes when its bus is gone, is no longer shared, or has a replacement in made. The others
        // keep their clients and just take the bus's new settings.
        if (bus == config.buses.end() || !bus->Shared() || made.count(it->first) != 0) {
            it->second->Stop();
            it = m_shares.erase(it);
            continue;
        }
        it->second->Apply(*bus);
        ++it;
    }
    // merge leaves behind keys that exist already; the loop has erased each replaced listener, so
    // all the new ones move over.
    m_shares.merge(made);
}

// Builds pollers without starting them. names picks which buses; null means all. On failure the
// caller drops *made, and the running buses are untouched.
bool Gateway::MakeBuses(const GatewayConfig& config, const std::vector<std::string>* names, const Shares& shares,
                        Buses* made, std::string* error) {
    for (const BusConfig& b : config.buses) {
        if (!Named(names, b.name))
            continue;
        std::shared_ptr<ShareExchange> exchange;
        if (b.Shared()) {
            const auto fresh = shares.find(b.name);
            // A fresh listener goes first, because during a reload m_shares may still hold the old
            // one under the same name. at() finds the rest: MakeShares skips a shared bus just
            // when its listener in m_shares can stay.
            exchange = fresh != shares.end() ? fresh->second->Exchange() : m_shares.at(b.name)->Exchange();
        }
        // A new name or prefix restarts every bus, so its topics stay as made here.
        auto bus = std::make_unique<BusPoller>(m_owned.WithFound(b), Layout(config), m_events, m_outlet, m_store,
                                               exchange);
        if (!bus->Ready(error))
            return false;
        made->push_back(std::move(bus));
    }
    return true;
}

// Puts running and new pollers together in the order of the configuration. Buses that leave must
// have gone through StopBuses before, as the assignment below destroys whatever was not moved
// over.
void Gateway::StartBuses(const GatewayConfig& config, Buses made) {
    Buses buses;
    // Plain pointers stay good here: moving a unique_ptr, or the vector of them, does not move the
    // poller.
    std::vector<BusPoller*> started;
    for (const BusConfig& b : config.buses) {
        // The null check is needed because entries moved out in earlier rounds remain in the
        // vector as null.
        const auto has = [&b](const auto& bus) { return bus && bus->Config().name == b.name; };
        if (const auto running = std::find_if(m_buses.begin(), m_buses.end(), has); running != m_buses.end()) {
            buses.push_back(std::move(*running));
        } else if (const auto fresh = std::find_if(made.begin(), made.end(), has); fresh != made.end()) {
            buses.push_back(std::move(*fresh));
            started.push_back(buses.back().get());
        }
    }
    m_buses = std::move(buses); // in the file's order: an address on two buses is written on the first
    for (BusPoller* bus : started)
        bus->Start();
}

void Gateway::StopBuses(const std::vector<std::string>* names) {
    // Taken out of m_buses before they stop, so that a command handled below no longer finds them
    // and is refused instead of queued on a stopped bus.
    Buses stopped;
    for (auto& bus : m_buses) {
        if (Named(names, bus->Config().name))
            stopped.push_back(std::move(bus));
    }
    // The moved-out slots must go before events are handled: Write and WriteCommand dereference
    // each entry of m_buses.
    std::erase(m_buses, nullptr);
    for (auto& bus : stopped) {
        bus->Stop();
        m_store.Release(bus->Config().name);
    }
    // An outcome handled may launch a command waiting behind it, whose refusal comes back as an
    // event too: a few rounds see that through, while buses that poll on cannot keep this busy.
    for (int round = 0; round < 3 && HandleEvents() > 0; ++round) {
    }
}

// Works in two halves: up to the last fail() things are built and may be given up, after that the
// switch is made and false is no longer returned.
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
    // Buses to build: the new names and the restarted ones. Kept buses are not rebuilt and go on
    // polling.
    std::vector<std::string> starting = changes.startedBuses;
    starting.insert(starting.end(), changes.restartedBuses.begin(), changes.restartedBuses.end());
    std::unique_ptr<HttpListener> http;
    if (changes.httpListen && config.http.enabled && !(http = MakeHttp(config.http, error)))
        return false;
    // The shares and Modbus last: on the same port they may take a running listener's socket,
    // which serves again should anything after fail.
    Shares shares;
    // Clears the new listeners first so that their sockets are closed, then lets the old ones
    // serve again.
    const auto fail = [this, &shares]() {
        shares.clear();
        ResumeShares();
        return false;
    };
    if (!MakeShares(config, &shares, error))
        return fail();
    Buses buses;
    if (!MakeBuses(config, &starting, shares, &buses, error))
        return fail();
    std::unique_ptr<ModbusServer> modbus;
    if (changes.modbusListen && config.modbus.enabled && !(modbus = MakeModbus(config.modbus, error, m_modbus.get())))
        return fail();

    // A copy, because m_config is overwritten before HandedOver compares the old configuration
    // with the new.
    const GatewayConfig old = m_config;
    std::vector<std::string> leaving = changes.stoppedBuses; // by their old names
    leaving.insert(leaving.end(), changes.restartedBuses.begin(), changes.restartedBuses.end());
    // Still under the old configuration, layout and publisher, so that the last outcomes of the
    // leaving buses go out on their old topics.
    StopBuses(&leaving);
    SwitchShares(config, std::move(shares));
    m_config = config; // before the new publisher hears anything
    m_commands.SetLayout(Layout(config));
    if (publisher) {
        // Kept buses do not start afresh, so their last published state is copied into the new
        // publisher before it starts; otherwise an unchanged reading would be missing there until
        // its heartbeat.
        for (const auto& [topic, payload] : m_publisher->State()) {
            if (HandedOver(topic, old, config, changes.keptBuses))
                publisher->Publish(topic, payload);
        }
        SwitchPublisher(std::move(publisher));
    }
    if (changes.modbusListen) {
        // Also the way Modbus is turned off: modbus is then null, and m_modbus ends up empty.
        if (m_modbus)
            m_modbus->Stop();
        m_modbus = std::move(modbus);
    } else if (changes.modbusSettings && m_modbus) {
        m_modbus->Apply(config.modbus);
    }
    if (changes.httpListen) {
        if (m_http)
            m_http->Stop();
        m_http = std::move(http);
    }
    m_owned.ClearWhatLeft(config, *m_publisher); // after the old publisher's last word on its own status topic
    m_owned.PublishDiscovery(config, *m_publisher);
    // After the publisher and m_config are in place, since the new buses begin publishing at once.
    StartBuses(config, std::move(buses));
    GatherHealth();
    for (const std::string& line : changes.lines)
        LogLine(LogLevel::Notice, "reload: " + line);
    return true;
}

// First come the parts that bring in requests, then the buses, then the publisher, which still has
// the buses' last messages to send. Modbus and the shares are stopped early but freed at the end,
// because StopBuses still handles outcomes that they may have asked for.
void Gateway::Stop() {
    if (m_http)
        m_http->Stop();
    m_http.reset();
    if (m_modbus)
        m_modbus->Stop();
    for (const auto& [name, listener] : m_shares)
        listener->Stop();
    StopBuses(nullptr); // their last outcomes and readings handled
    m_owned.SaveLearnt();
    // Before the publisher is freed, so that the outlet is not left with a pointer to it.
    m_outlet.Set(nullptr);
    if (m_publisher)
        m_publisher->Stop(1s); // "offline" first, then whatever is still queued, within the second
    m_publisher.reset();
    m_modbus.reset();
    m_shares.clear();
}

// Sleeps until an event arrives, fd is readable or the time is up, and handles the events. True
// means that fd has something to read; a negative fd is not watched.
bool Gateway::Wait(Clock::time_point until, int fd) {
    // A time already past becomes zero, which makes ppoll look once and return.
    const auto left = std::max<Clock::duration>(until - Clock::now(), Clock::duration::zero());
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    // Split into seconds and nanoseconds: 1.25 s left is 1250000 us, giving 1 and 250000 * 1000 =
    // 250000000.
    const timespec limit{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000 * 1000)};
    pollfd watch[2] = {{m_events.Fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    // A signal can end this early; revents then still hold their initial zeros, nothing is
    // handled, and the caller gets false before the time is up.
    ppoll(watch, fd >= 0 ? 2 : 1, &limit, nullptr);
    if ((watch[0].revents & POLLIN) != 0)
        HandleEvents();
    return fd >= 0 && (watch[1].revents & POLLIN) != 0;
}

size_t Gateway::HandleEvents() {
    size_t count = 0;
    std::vector<GatewayEvent>& events = m_events.Take(&count);
    // Goes by count and not by the vector's size, as Take reports separately how many entries
    // belong to this batch.
    for (size_t i = 0; i < count; ++i)
        Handle(events[i]);
    return count;
}

void Gateway::Handle(GatewayEvent& e) {
    switch (e.kind) {
    case GatewayEvent::Kind::Found:
        if (m_publisher)
            m_owned.Found(m_config, e.bus, e.controller, *m_publisher);
        break;
    case GatewayEvent::Kind::Decimals:
        if (m_publisher)
            m_owned.Learnt(m_config, e.bus, e.controller, e.decimals, *m_publisher);
        break;
    case GatewayEvent::Kind::WriteOutcome:
        // Takes the callback out of the event before calling it, so that nothing it captured stays
        // behind in the event's slot.
        std::exchange(e.done, {})(e.result, e.reason);
        break;
    case GatewayEvent::Kind::Incoming:
        // A Home Assistant started afresh knows only what the broker retained; a retained
        // "online" is old news, and connecting has published everything again already.
        if (e.incoming.topic != m_config.mqtt.haStatusTopic)
            m_commands.Take(e.incoming);
        else if (e.incoming.payload == "online" && !e.incoming.retained && m_publisher)
            m_publisher->RepublishState();
        break;
    case GatewayEvent::Kind::ModbusWrite:
        Write(e.unit, e.raw, std::exchange(e.done, {}));
        break;
    }
}

// The periodic work of the owner thread. Commands come first, so that the view gathered next
// includes what they just changed.
void Gateway::Tick() {
    m_commands.Tick();
    GatherHealth();
    m_owned.SaveLearnt();
}

// The first bus in the file's order whose poller is no longer alive; empty when all are.
std::string Gateway::StalledBus() const {
    for (const auto& bus : m_buses) {
        if (!bus->Alive())
            return bus->Config().name;
    }
    return {};
}

// Finds the controller by its Modbus unit in m_store, then the bus by name. done is moved just in
// the branch that returns, so it is still whole for the refusal at the end, for example "no
// controller has Modbus unit 12".
void Gateway::Write(int unit, int raw, WriteDone done) {
    const ControllerSnapshot target = m_store.Get(unit);
    for (auto& bus : m_buses) {
        if (target.known && bus->Config().name == target.bus) {
            std::string why;
            bus->Writes().Queue(target.address, raw, &why, std::move(done));
            return;
        }
    }
    done(WriteResult::Invalid, "no controller has Modbus unit " + std::to_string(unit));
}

void Gateway::WriteCommand(const std::string& bus, int address, const std::string& text, WriteDone done) {
    // The outcome comes back through the events, also a refusal at once: Commands is never
    // entered again from within its own hand-over.
    WriteDone back = [&events = m_events, done = std::move(done)](WriteResult result, const std::string& reason) {
        events.PostOutcome(done, result, reason);
    };
    for (auto& b : m_buses) {
        if (b->Config().name == bus) {
            std::string why;
            b->Writes().QueueText(address, text, &why, std::move(back));
            return;
        }
    }
    // Through back as well, so that this refusal also arrives as an event and not within the
    // caller's own call.
    back(WriteResult::Invalid, "no bus named '" + bus + "'");
}
