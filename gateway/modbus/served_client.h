// SPDX-License-Identifier: GPL-3.0-or-later
// One Modbus TCP client of the server, on the server's thread: its socket taken from the
// listening one and watched, what it sends read into its ModbusConnection, and what each step of
// that connection says carried out (answers sent, a write handed to its bus, the socket closed).
//
// Principles of operation:
// - Each client has a number of its own, never reused: epoll's events and a write's outcome find
//   it by that number, and never a later client that got the same descriptor.
// - A client that does not read its answers (its socket buffer full) is closed rather than waited
//   for; while its own write is awaited and its buffer is full, it is not read from.
// - Every method that can end the client says so (false): the server then destroys it, which
//   closes its socket and takes it out of the epoll set.
// - In use, a client keeps its place against newcomers: it gives way only once it has been quiet
//   for half its idle time, or has asked nothing within 2 s of connecting (a real client asks at
//   once), or holds part of a request and not the rest (one that trickles bytes is no client in
//   use); never while its write is awaited.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "modbus_connection.h"

class ServedClient {
public:
    using Clock = ModbusConnection::Clock;
    // What every client of one server shares, the server's thread's alone.
    struct Context {
        int poller = -1; // the server's epoll set, whose events carry the client's number
        ModbusConnection::Lookup lookup;
        // A write to carry out on its bus; its outcome comes back to Outcome of this client.
        std::function<void(uint64_t client, const ModbusConnection::SvWrite& write)> write;
    };

    // The next connection waiting on the listening socket, non-blocking, or -1 with errno (EAGAIN:
    // none waits). *peer: its address as text, for the log.
    static int Accept(int listenFd, std::string* peer);

    // Takes fd, accepted, as client number `number`.
    ServedClient(const Context& context, int fd, uint64_t number, ModbusConnection::Limits limits,
                 Clock::time_point now);
    ~ServedClient(); // closes the socket
    ServedClient(ServedClient&& other) noexcept;
    ServedClient& operator=(ServedClient&&) = delete;
    ServedClient(const ServedClient&) = delete;
    ServedClient& operator=(const ServedClient&) = delete;

    // Sets the socket's options and watches it; false with a sentence in *error.
    bool Open(std::string* error);
    // epoll reported `events` for this client: what it sent is read and answered.
    [[nodiscard]] bool Read(uint32_t events, Clock::time_point now);
    // The outcome of this client's write `write` on its bus.
    [[nodiscard]] bool Outcome(uint64_t write, WriteResult result, Clock::time_point now);
    // Due() has come: a write waited for too long is answered; idle or half-sent, it ends.
    [[nodiscard]] bool Expire(Clock::time_point now);
    [[nodiscard]] Clock::time_point Due() const { return m_connection.Due(); }

    // May be closed to make room for a new connection.
    [[nodiscard]] bool MayGiveWay(Clock::time_point now) const;
    [[nodiscard]] Clock::time_point LastRequest() const { return m_connection.LastRequest(); }

private:
    // Sends what a step answered, starts its write, and watches the socket for as much as the
    // connection takes.
    bool CarryOut(ModbusConnection::Step& step);

    const Context& m_context;
    int m_fd;
    uint64_t m_number;
    Clock::time_point m_accepted;
    Clock::duration m_quiet; // quiet this long, it gives way
    ModbusConnection m_connection;
    bool m_reading = false; // EPOLLIN is watched
};
