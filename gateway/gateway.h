// SPDX-License-Identifier: GPL-3.0-or-later
// The gateway's lifecycle: start, the all-or-nothing reload, stop, and the main loop whose thread
// (the owner) handles every event: a publisher to the broker, one poller per bus, the Modbus TCP
// server, the owned state with Home Assistant discovery, and commands from the broker.
//
// Principles of operation:
// - One owner per piece of state. Bus threads, the publisher's thread and the Modbus server post
//   what happens to GatewayEvents; the thread that calls Start, Wait, Reload, Tick and Stop alone
//   touches the owned state and its file, discovery, commands, the buses' list and the publisher,
//   and says which publisher the buses' readings go to (PublishOutlet). No lock of the gateway's
//   is held while a callback runs, and none is taken by a bus thread.
// - A write reaches its bus through that bus's own queue; its outcome comes back as an event.
// - Health figures: each bus thread counts its own and puts out a report; this thread gathers them
//   with its own figures into one view each Tick, which the HTTP listener's thread takes whole.
// - The Modbus server reads the reading store, which the bus threads keep, and never waits on
//   this thread except for a write's hand-over.
// - A shared bus's listener (share/) is kept by bus name apart from its poller, so that a bus
//   restarted with the same share keeps its socket and its clients; it talks to the bus thread
//   alone, never to this one.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus_poller.h"
#include "commands.h"
#include "config.h"
#include "figures.h"
#include "gateway_events.h"
#include "health_state.h"
#include "http_listener.h"
#include "modbus/modbus_server.h"
#include "mqtt_publisher.h"
#include "owned_state.h"
#include "publish_outlet.h"
#include "published.h"
#include "reading_store.h"
#include "share/share_listener.h"

class Gateway {
public:
    Gateway();
    ~Gateway(); // Stop
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Starts everything; false with a sentence in *error (a password file that cannot be read,
    // a Modbus address that cannot be bound, descriptors the system refuses). A broker that is
    // down is no failure.
    bool Start(const GatewayConfig& config, std::string* error);
    // Takes a new configuration, all or nothing. What it needs anew (a broker connection, a Modbus
    // listening socket, buses) is built and bound first; when any of that fails, false with a
    // sentence in *error and the running configuration is left exactly as it was. Then only what
    // changed is touched: a bus that is the same keeps polling, a changed one is restarted, a
    // Modbus server on the same address keeps its socket and its clients. Every change is logged,
    // one line each; controllers that left have their discovery emptied.
    bool Reload(const GatewayConfig& config, std::string* error);
    // Publishes "offline" and ends every thread, within a second or two.
    void Stop();

    // One turn of the main loop: waits until events come, until `until`, or until fd (the
    // caller's own, e.g. its signals', or -1) is readable; handles the events that came. True
    // when fd is readable.
    bool Wait(std::chrono::steady_clock::time_point until, int fd);
    // What is done on a clock rather than on an event (the refused commands' summary, the decimal
    // counts saved); call about once a second.
    void Tick();

    // The name of a bus whose thread has not come round its loop within its stall window; empty
    // while all do.
    [[nodiscard]] std::string StalledBus() const;

    // systemd's status line, from the latest figures: "2 buses, 5 of 6 controllers answering,
    // broker connected".
    [[nodiscard]] std::string StatusLine() const;

private:
    using Buses = std::vector<std::unique_ptr<BusPoller>>;
    using Shares = std::map<std::string, std::unique_ptr<ShareListener>>; // by bus name

    // A client for config's broker, prepared (its options accepted) but not connecting yet.
    std::unique_ptr<MqttPublisher> MakePublisher(const GatewayConfig& config, std::string* error);
    // A Modbus server bound to config's address and serving; null with *error when it cannot be.
    // `running`: the server it replaces, which lets go of a port both want (ModbusServer::Start).
    std::unique_ptr<ModbusServer> MakeModbus(const ModbusConfig& config, std::string* error,
                                             ModbusServer* running = nullptr);
    // An HTTP listener bound to config's address and serving the health view; null with *error
    // when it cannot be.
    std::unique_ptr<HttpListener> MakeHttp(const HttpConfig& config, std::string* error);
    // The gateway's own figures and every bus's latest report, put out for the HTTP listener and,
    // what changed of them, on the broker.
    void GatherHealth();
    // Puts fresh in the running one's place: the old one says "offline" and ends, then fresh starts.
    void SwitchPublisher(std::unique_ptr<MqttPublisher> fresh);
    // Listeners, bound and serving, for config's shared buses whose share does not run on the same
    // address already; false with *error when one cannot be (those made go with made, and a
    // running listener that let go of its port serves again).
    bool MakeShares(const GatewayConfig& config, Shares* made, std::string* error);
    // After a reload that failed: every running listener that let go of its port serves again.
    void ResumeShares();
    // Takes made in, stops the listeners config no longer has, applies the settings of the rest.
    void SwitchShares(const GatewayConfig& config, Shares made);
    // Pollers, not started, for the buses of config named in names (all with null), in config's
    // order, each shared bus with its listener's exchange (in shares, or running); false with
    // *error when one cannot be made.
    bool MakeBuses(const GatewayConfig& config, const std::vector<std::string>* names, const Shares& shares,
                   Buses* made, std::string* error);
    // Takes made in among the running buses, in config's order, and starts them.
    void StartBuses(const GatewayConfig& config, Buses made);
    // Stops the buses named (all with null) and forgets their readings; then handles what they
    // posted before they ended, so that nothing of theirs comes after what follows.
    void StopBuses(const std::vector<std::string>* names);
    // Everything posted so far; the number of events handled.
    size_t HandleEvents();
    void Handle(GatewayEvent& event);
    // Hands an MQTT command to its bus; done is called once with the outcome, on this thread.
    void WriteCommand(const std::string& bus, int address, const std::string& text, WriteDone done);
    // A Modbus write to a unit, to the bus that has it; done is called once, from any thread.
    void Write(int unit, int raw, WriteDone done);

    GatewayEvents m_events; // first made, last gone: every other thread posts to it
    PublishOutlet m_outlet; // the buses' way to m_publisher
    GatewayConfig m_config;
    ReadingStore m_store;
    std::unique_ptr<MqttPublisher> m_publisher;
    Buses m_buses;
    Shares m_shares;
    std::unique_ptr<ModbusServer> m_modbus;
    std::chrono::system_clock::time_point m_started{};
    Published<HealthView> m_health; // put by this thread, taken by the HTTP listener's
    std::unique_ptr<HttpListener> m_http; // after m_health: stopped before it goes
    HealthState m_healthTopics; // the view's figures on the broker
    OwnedState m_owned;
    Commands m_commands; // answers through whichever publisher runs
};
