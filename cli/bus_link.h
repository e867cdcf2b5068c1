// SPDX-License-Identifier: GPL-3.0-or-later
// One request and its answer on the bus, for a command-line program: the port (or the simulated
// bus on a pseudo-terminal), the request block written with RTS keyed, and a wait that ends the
// moment a whole answer frame is in, or at the timeout.
//
// Principles of operation:
// - The exchange itself is the line transaction every program shares (line_transaction.h).
// - Before each request everything pending is thrown away, so no stale answer is ever
//   taken for the current one.
// - Leading bytes that are the request itself, heard back from a 2-wire adapter, are skipped
//   before the answer is judged, as the console skips them.
// - The answer is judged by the console's own judge on the bytes after the echo; the wait stops
//   as soon as more bytes could no longer change that judgement.
// - The timeout counts from the request's last byte on the wire to the answer's first byte; the
//   rest of an answer that has started gets its wire time and a byte gap (answer_timing.h).
// - Single-threaded: one owner calls everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "answer_timing.h"
#include "answer_judge.h"
#include "line_transaction.h"
#include "protocol.h"

class SimServer;

struct LineOptions {
    std::string device;   // path of the serial device; ignored with demo
    bool demo = false;    // the simulated bus on a pseudo-terminal of its own
    uint32_t speed = 9600;
    int dataBits = 8;     // 7 or 8
    int parity = 0;       // 0 none, 1 odd, 2 even
    int stopBits = 1;     // 1 or 2
    std::chrono::microseconds timeout{0}; // 0: DefaultAnswerTimeout
    bool rs485 = false;   // the driver keys the transmitter (kernel RS485 mode) instead of RTS
};

// Time one character takes on the wire: start bit, data bits, parity bit, stop bits.
[[nodiscard]] std::chrono::microseconds CharacterTime(const LineOptions& line);
// The longest answer's time on the wire plus 100 ms for the controller to start answering.
[[nodiscard]] std::chrono::microseconds DefaultAnswerTimeout(const LineOptions& line);

// This program prints and publishes what it reads, so an answer counts only when its value bytes
// are digits; the console's lenient reading is not for scripts and brokers.
inline constexpr DigitRule kAnswerDigits = DigitRule::Required;

struct Exchange {
    WriteOutcome sent = WriteOutcome::NotOpen; // what became of the request block
    std::string notSent;                 // why it did not go out whole; empty when it did
    std::vector<unsigned char> request;  // the block written
    std::vector<unsigned char> received; // every byte read, the echo included
    int echo = 0;                        // leading bytes of received that were the request heard back
    AnswerOutcome outcome = AnswerOutcome::NoAnswer;
    Reading reading;                     // valid when accepted
    std::chrono::microseconds answerTime{0}; // from the request's last byte out to the last byte read
    bool lineLost = false;               // the device went away during the exchange
    bool interrupted = false;            // a stop signal ended the wait

    [[nodiscard]] const unsigned char* Answer() const { return received.data() + echo; }
    [[nodiscard]] int AnswerCount() const { return static_cast<int>(received.size()) - echo; }
};

class BusLink {
public:
    BusLink();
    ~BusLink(); // closes the port, then stops the simulated bus
    BusLink(const BusLink&) = delete;
    BusLink& operator=(const BusLink&) = delete;

    // Opens the device exclusively (or starts the simulated bus and opens its terminal). False with
    // a sentence in *error when it cannot. A driver that refuses kernel RS485 mode is no failure:
    // the port keys RTS itself and *warning gives the port's sentence about it (may be null).
    // Called again, it moves the line to other settings: the port is closed and opened anew with
    // them (the simulated bus, once started, stays).
    bool Open(const LineOptions& line, std::string* error, std::string* warning = nullptr);

    // Writes the request block and waits for its answer, judged under kAnswerDigits with the caller's
    // decimal counts (which it leaves as they are: keeping a PV answer's count is the caller's choice).
    Exchange Transact(const unsigned char* block, int length, const DecimalTable& decimals);

    // Each request and each answer, in hex with the time, goes to trace as it passes (null: none).
    void SetTrace(std::FILE* trace) { m_trace = trace; }

    [[nodiscard]] const std::string& DevicePath() const { return m_devicePath; }
    [[nodiscard]] std::chrono::microseconds Timeout() const { return m_timeout; }

private:
    void Trace(const char* direction, const unsigned char* data, int count) const;

    TransportLine m_line;
    LineTransaction m_transaction{m_line};
    std::unique_ptr<SimServer> m_demo;
    std::string m_devicePath;
    std::chrono::microseconds m_timeout{0};
    std::chrono::microseconds m_character{0};
    std::FILE* m_trace = nullptr;
};
