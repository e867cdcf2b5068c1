// SPDX-License-Identifier: GPL-3.0-or-later
// Modbus TCP server of the latest readings, on a thread of its own. What a request gets is
// ModbusConnection's, and ServedClient moves one client's bytes; this listens, takes clients in,
// hands writes' outcomes to them and keeps their deadlines.
//
// Principles of operation:
// - Answers come from the reading store and never wait on a line; a write's answer waits for its
//   outcome on the bus, for that client alone, while every other client is served.
// - Binds only to the configured address. At most maxClients at once: when every slot is taken,
//   a new connection takes the place of the quietest one that may give way (ServedClient says
//   which: never a client in use), or else is closed at once, which the log says (once a minute
//   at most, with a count), so that a flood of connections never takes a working client's place.
// - A client that sends what is no Modbus TCP request is dropped, the others go on. A partial
//   request older than a few seconds, or no request for idle_timeout_s, closes the connection;
//   TCP keepalive finds peers gone without a word (a network cut).
// - Requests sent back to back are answered in order; one that arrives in pieces is answered once
//   whole and never holds up another client meanwhile. A client that does not read its answers
//   (its socket buffer full) is dropped rather than waited for.
// - Out of descriptors (EMFILE, ENFILE), accepting pauses a moment instead of spinning. Start
//   makes every descriptor the thread waits on before the thread runs: short of one, it fails
//   with the reason, and Stop never waits for a thread that could not be told to stop.
// - Start binds before it returns; Stop ends the thread. A new server can be started on another
//   address before an old one is stopped, and on the same port at a wider or narrower address
//   when it is handed the old one; writes still on a bus when it stops are answered to nobody.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "config.h"
#include "served_client.h"
#include "reading_store.h"

class ModbusServer {
public:
    ModbusServer(ModbusConfig config, const ReadingStore& store, WriteRequest write);
    ~ModbusServer(); // stops
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Binds, listens and starts serving; false with a sentence in *error (nothing left open).
    // `running`, when given, is the server this one is to replace: where it holds the port on an
    // address that overlaps this one's, it is stopped first and started again should this one
    // fail (the reload's rebinding of 127.0.0.1:P as 0.0.0.0:P); the caller stops it after
    // success, as it would any old server.
    bool Start(std::string* error, ModbusServer* running = nullptr);
    void Stop();
    // Takes the settings that need no new listening socket (max_clients, idle_timeout_s) while it
    // serves: the address and the clients connected stay; a new idle timeout holds for connections
    // accepted from then on. From the thread that started it.
    void Apply(const ModbusConfig& config);
    // Clients connected, as of the serving thread's latest turn; from any thread.
    [[nodiscard]] int Clients() const { return m_clientCount.load(std::memory_order_relaxed); }

    // Outcomes of writes, handed from the bus threads to the server's thread.
    class Outcomes;

private:
    using Clock = ServedClient::Clock;

    // The serving thread and its parts; what they touch below is that thread's alone.
    // Binds and listens on the configured address: 0, or errno with a sentence in *error.
    int Listen(std::string* error);
    // Makes what the serving thread waits on, and starts it: false with a sentence in *error,
    // everything closed, the listening socket too.
    bool StartServing(std::string* error);
    void Serve();
    [[nodiscard]] int WaitMs() const;
    void AcceptClient(Clock::time_point now);
    void Refused(const std::string& peer, Clock::time_point now);
    void TakeOutcomes(Clock::time_point now);
    void ExpireClients(Clock::time_point now);
    void WatchListener(bool accepting);
    void Close(); // what Start opened

    ModbusConfig m_config;
    const ReadingStore& m_store;
    WriteRequest m_write;
    std::atomic<int> m_maxClients;
    std::atomic<int> m_idleTimeoutS;
    std::atomic<int> m_clientCount{0};
    int m_listenFd = -1;
    int m_stopFd = -1;
    int m_poller = -1;
    std::shared_ptr<Outcomes> m_outcomes; // outlives the server while a bus still holds a write
    std::thread m_thread;

    ServedClient::Context m_context;
    std::unordered_map<uint64_t, ServedClient> m_clients;
    uint64_t m_nextNumber = 0;
    Clock::time_point m_acceptPaused = Clock::time_point::max(); // max: accepting
    bool m_shortageReported = false;
    int m_refused = 0; // connections refused since the last line that said so
    Clock::time_point m_nextRefusalLine = Clock::time_point::min();
};
