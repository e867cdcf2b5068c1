// SPDX-License-Identifier: GPL-3.0-or-later
// Modbus TCP server of the latest readings, on a thread of its own. What a request gets is
// ModbusConnection's; this moves the bytes and keeps the connections.
//
// Principles of operation:
// - Answers come from the reading store and never wait on a line; a write's answer waits for its
//   outcome on the bus, for that client alone, while every other client is served.
// - Binds only to the configured address. At most maxClients at once: when every slot is taken,
//   the connection idle the longest (a write awaited is not idle) is closed to make room; a new
//   one is closed at once only when every connection awaits a write.
// - A client that sends what is no Modbus TCP request is dropped, the others go on. A partial
//   request older than a few seconds, or no request for idle_timeout_s, closes the connection;
//   TCP keepalive finds peers gone without a word (a network cut).
// - Requests sent back to back are answered in order; one that arrives in pieces is answered once
//   whole and never holds up another client meanwhile. A client that does not read its answers
//   (its socket buffer full) is dropped rather than waited for.
// - Out of descriptors (EMFILE, ENFILE), accepting pauses a moment instead of spinning.
// - Start binds before it returns; Stop ends the thread. A new server can be started on another
//   address before an old one is stopped; writes still on a bus when it stops are answered to nobody.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "config.h"
#include "reading_store.h"

class ModbusServer {
public:
    ModbusServer(ModbusConfig config, const ReadingStore& store, WriteRequest write);
    ~ModbusServer(); // stops
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Binds and listens; false with a sentence in *error.
    bool Start(std::string* error);
    void Stop();
    // Takes the settings that need no new listening socket (max_clients, idle_timeout_s) while it
    // serves: the address and the clients connected stay; a new idle timeout holds for connections
    // accepted from then on. From the thread that started it.
    void Apply(const ModbusConfig& config);

    // Outcomes of writes, handed from the bus threads to the server's thread.
    class Outcomes;

private:
    void Serve();

    ModbusConfig m_config;
    const ReadingStore& m_store;
    WriteRequest m_write;
    std::atomic<int> m_maxClients;
    std::atomic<int> m_idleTimeoutS;
    int m_listenFd = -1;
    int m_stopFd = -1;
    std::shared_ptr<Outcomes> m_outcomes; // outlives the server while a bus still holds a write
    std::thread m_thread;
};
