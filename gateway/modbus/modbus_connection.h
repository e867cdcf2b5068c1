// SPDX-License-Identifier: GPL-3.0-or-later
// One Modbus TCP client's connection apart from its socket: the bytes it sends in; the answers to
// send back, a write to carry out, or that it is to be closed, out. The server moves the bytes.
//
// Principles of operation:
// - Served: read holding registers (0x03), read input registers (0x04), write single register
//   (0x06), write multiple registers (0x10). Any other function, of any length, is answered
//   "illegal function": nothing else is carried out, and nothing about the server disclosed.
// - Input registers 0..4: PV as the signed raw digits, the decimal count, availability (1/0), the
//   reading's age in seconds, SV raw. Holding register 0: SV. No answer carries another register.
// - A request is framed by its MBAP length. Bytes that are no Modbus TCP request (a protocol id
//   other than 0, a length that cannot be, a served function whose fields do not fill the length)
//   close the connection: nothing after them could be framed.
// - Checked in this order, each answered at once: the unit (unknown: "gateway path unavailable"),
//   the function ("illegal function"), the count ("illegal data value"), the address ("illegal
//   data address"), a write to a unit without allow_write ("illegal function"), an offline
//   controller ("gateway target device failed to respond"), except for a read of its availability
//   and age alone (input registers 2 and 3): those say what is known of it, offline or not.
// - A write is answered with its outcome: done, the normal answer; the controller did not answer,
//   0x0B; it refused, 0x04; its bus's write queue full, 0x06 (busy); the value refused before the
//   line, 0x03. Until then this client's later requests wait, so that its answers keep their
//   order; if the outcome has not come within the unit's writeWait, the answer is 0x0B.
// - A partial request older than Limits::partial, or no whole request for Limits::idle, closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reading_store.h"
#include "write_result.h"

constexpr int kModbusInputRegisters = 5;
constexpr int kModbusHoldingRegisters = 1;
// The input registers an offline controller answers too: availability (0 then) and the age of
// its last reading.
constexpr int kModbusAvailabilityRegister = 2;
constexpr int kModbusAgeRegister = 3;

// The length of the Modbus TCP request at the front of bytes: 0 while it is not whole, -1 when the
// bytes are no Modbus TCP request.
[[nodiscard]] int ModbusRequestLength(const uint8_t* bytes, size_t size);

class ModbusConnection {
public:
    using Clock = std::chrono::steady_clock;
    using Lookup = std::function<ControllerSnapshot(int unit)>;

    struct Limits {
        Clock::duration partial = std::chrono::seconds{4};
        Clock::duration idle = std::chrono::seconds{60};
    };
    struct SvWrite {
        uint64_t id = 0; // given back to Finish
        int unit = 0;
        int raw = 0;
    };
    // What the socket side does next: send answers (in order), then carry out write or close.
    struct Step {
        std::vector<uint8_t> answers;
        std::optional<SvWrite> write;
        bool close = false;
        std::vector<std::string> notes; // for the log: writes refused here
    };

    ModbusConnection(Limits limits, Clock::time_point now);

    // Bytes the client sent, at most Room() of them.
    Step Receive(const uint8_t* bytes, size_t size, Clock::time_point now, const Lookup& lookup);
    // The outcome of the write with this id; nothing when it is no longer awaited (given up on).
    Step Finish(uint64_t id, WriteResult result, Clock::time_point now, const Lookup& lookup);
    // When Expire next has something to do.
    [[nodiscard]] Clock::time_point Due() const;
    // A write waited for too long is answered; a partial request too old or a client idle too long closes.
    Step Expire(Clock::time_point now, const Lookup& lookup);

    // A write's outcome is awaited: not idle, and its later requests wait.
    [[nodiscard]] bool Waiting() const { return m_waiting.has_value(); }
    // The last whole request, or the connection's start.
    [[nodiscard]] Clock::time_point LastRequest() const { return m_lastRequest; }
    // Part of a request has come, and not the rest.
    [[nodiscard]] bool Partial() const { return m_partialSince.has_value(); }
    // Bytes this connection takes now; 0 while a write is awaited and its buffer is full.
    [[nodiscard]] size_t Room() const { return kCapacity - m_bytes.size(); }

private:
    // What a client may have sent and not had answered: a few requests run together.
    static constexpr size_t kCapacity = 1024;
    struct Awaited {
        uint64_t id = 0;
        std::vector<uint8_t> request;
        Clock::time_point until{};
    };

    void Serve(Step& step, Clock::time_point now, const Lookup& lookup);
    void Answer(Step& step, const uint8_t* request, int length, Clock::time_point now, const Lookup& lookup);
    void Settle(Step& step, WriteResult result);

    Limits m_limits;
    std::vector<uint8_t> m_bytes;
    std::optional<Clock::time_point> m_partialSince;
    Clock::time_point m_lastRequest;
    std::optional<Awaited> m_waiting;
    uint64_t m_nextId = 1;
};
