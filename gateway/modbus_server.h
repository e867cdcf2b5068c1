// SPDX-License-Identifier: GPL-3.0-or-later
// Modbus TCP server of the latest readings (libmodbus), on a thread of its own.
//
// Principles of operation:
// - Unit id = controller address. Input registers 0..4: PV as the signed raw digits, decimal
//   count, availability (1/0), age of the reading in seconds, SV raw. Holding register 0: SV,
//   writable only for controllers with allow_write; a write is checked, queued for the bus and
//   answered at once.
// - Answers come from the reading store and never wait on a line. An unknown unit gets
//   "gateway path unavailable", an offline controller "gateway target device failed to respond",
//   an unknown register "illegal data address".
// - Binds only to the configured address; at most maxClients at once (more are closed at once);
//   a client that sends what is no Modbus TCP request is dropped, the others go on.
// - Requests sent back to back are answered in order; a request that arrives in pieces is
//   answered once whole and never holds up another client meanwhile. A client that does not
//   read its answers (its socket buffer full) is dropped rather than waited for.
#pragma once

#include <atomic>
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

private:
    void Serve();

    ModbusConfig m_config;
    const ReadingStore& m_store;
    WriteRequest m_write;
    int m_listenFd = -1;
    int m_stopFd = -1;
    std::thread m_thread;
};
