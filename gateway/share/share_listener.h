// SPDX-License-Identifier: GPL-3.0-or-later
// A bus's share: a raw TCP listener that serves the bus to clients (the console, orvelctl, any
// raw-TCP client) as a serial device server would, on a thread of its own. The bus thread puts
// the clients' requests on the line between its own (share_exchange.h).
//
// Principles of operation:
// - What a client sends is cut into request blocks by ShareFramer; one block per client is with
//   the bus at a time, the next taken only once its answer is back. A client's answer goes to it
//   alone; nothing else is ever written to a client.
// - A block that is not a read goes to the bus only with share_writes; otherwise it is not sent,
//   the client gets no bytes back, and it is said once per connection and counted.
// - At most share_clients connections; one more is accepted and closed at once (said once a
//   minute with a count). A client is closed after share_idle_s without a request, or kStall
//   after the last byte of a frame it began and never finished.
// - Each client's memory is bounded: the framer holds kCapacity bytes at most and the socket is
//   not read while it is full; answers not taken by a client that stopped reading close it.
// - One log line when a client connects and one when it leaves, with its address.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config.h"
#include "share_exchange.h"
#include "wake_fd.h"

class ShareListener {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kStall = std::chrono::seconds(5);

    explicit ShareListener(const BusConfig& bus);
    ~ShareListener(); // Stop
    ShareListener(const ShareListener&) = delete;
    ShareListener& operator=(const ShareListener&) = delete;

    // Binds the share's address and starts serving; false with the reason. running: a listener
    // being replaced on the same port (another address, e.g. 127.0.0.1 widened to 0.0.0.0), which
    // lets go of the port first and serves again should this one still fail.
    bool Start(std::string* error, ShareListener* running = nullptr);
    void Stop();
    [[nodiscard]] bool Running() const { return m_thread.joinable(); }
    // The settings a reload may change without a new socket.
    void Apply(const BusConfig& bus);
    [[nodiscard]] const std::shared_ptr<ShareExchange>& Exchange() const { return m_exchange; }
    [[nodiscard]] const std::string& Host() const { return m_host; }
    [[nodiscard]] int Port() const { return m_port; }
    [[nodiscard]] int Clients() const { return m_clientCount.load(std::memory_order_relaxed); }

private:
    struct Client;

    int Listen(std::string* error); // 0 or the errno
    void Serve();

    std::string m_bus;
    std::string m_host;
    int m_port;
    std::atomic<bool> m_writes;
    std::atomic<int> m_maxClients;
    std::atomic<int> m_idleS;
    std::atomic<int> m_clientCount{0};
    std::shared_ptr<ShareExchange> m_exchange = std::make_shared<ShareExchange>();
    WakeFd m_stop;
    int m_listenFd = -1;
    std::thread m_thread;
};
