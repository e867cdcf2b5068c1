// SPDX-License-Identifier: GPL-3.0-or-later
// The gateway's health figures: how each controller answers, how each bus's line does, and the
// gateway's own connections.
//
// Principles of operation:
// - Each piece has one owner: a bus's figures (BusFigures and its controllers' ControllerFigures)
//   are counted by that bus's thread alone, a few additions per transaction and no allocation
//   (a text is copied only when a rejection's or write's reason changes). The gateway's own figures
//   are gathered by the thread that owns the gateway.
// - Readers on other threads (the HTTP listener) never touch them: the owner takes a report by
//   value (BusReport, GatewayReport) and puts it in a Published slot (published.h), from which a
//   reader takes the latest without waiting on the owner.
// - Memory per controller: its AnswerWindow (1,440 bytes), its counters and texts (about 200 bytes
//   plus its name and the latest reasons); per bus a RateWindow of about 100 bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "answer_window.h"

// What a controller's answers and writes came to, as reported to other threads.
struct ControllerReport {
    int address = 0;
    std::string name;
    std::string unit;
    int availability = -1; // -1 not known yet, 0 offline, 1 online
    bool hasPv = false;
    int pvRaw = 0;
    bool hasSv = false;
    int svRaw = 0;
    int decimals = 0;      // of both readings, from the latest accepted PV
    std::chrono::microseconds lastAnswer{0}; // zero: none accepted yet
    AnswerWindow::Summary window;            // the last five minutes
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t unanswered = 0;
    uint64_t notSent = 0;  // requests that never left the port
    std::string lastRejection; // the judge's reason for the latest rejected answer
    std::chrono::system_clock::time_point lastSeen{}; // its latest accepted answer; epoch: never
    uint64_t writesDone = 0;
    uint64_t writesRefused = 0; // the controller refused the value or answered with another
    uint64_t writesFailed = 0;  // no answer, or the line went first
    std::string lastWrite;      // "done", or the outcome and its reason; empty before the first
};

enum class LineState {
    Opening, // not open since the bus started: the device is missing or refused, tried again
    Open,
    Lost,    // went while open (an adapter pulled): tried again until it is back
};

[[nodiscard]] std::string_view LineStateName(LineState state);

struct BusReport {
    std::string name;
    std::string device;
    LineState line = LineState::Opening;
    uint64_t lineLosses = 0;
    uint64_t transactions = 0;  // every request since the bus started: accepted, rejected, unanswered or not sent
    uint64_t errors = 0;        // those not accepted
    double perSecond = 0;       // transactions a second over the last minute
    double errorShare = 0;      // errors among them over the last minute, 0..1
    std::vector<ControllerReport> controllers;
};

struct GatewayReport {
    std::string name;
    std::string version;
    std::chrono::system_clock::time_point started{};
    bool brokerConnected = false;
    uint64_t queuedMessages = 0;   // waiting for the broker now
    uint64_t replacedMessages = 0; // dropped from the queue for a newer one of the same topic
    uint64_t modbusClients = 0;    // connected now
    uint64_t refusedCommands = 0;  // MQTT commands and Modbus writes turned down before a bus had them
    std::string httpAddress;       // where the status page is served, e.g. "http://127.0.0.1:8080/"; empty: off
};

// What a reader takes in one go: the gateway's report and the latest of each bus's, in the
// configuration's order.
struct HealthView {
    std::shared_ptr<const GatewayReport> gateway; // never null in a view given to a reader
    std::vector<std::shared_ptr<const BusReport>> buses;
};

// Transactions and errors over the last minute: six 10-second slots of counts.
class RateWindow {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSlot{10};
    static constexpr int kSlots = 6;

    explicit RateWindow(Clock::time_point start) : m_start(start) {}
    void Add(Clock::time_point now, bool error);
    struct Rate {
        double perSecond = 0;
        double errorShare = 0;
    };
    // Over the current slot and the five before it, or since start when that is later.
    [[nodiscard]] Rate Measure(Clock::time_point now) const;

private:
    struct Slot {
        int64_t index = -1;
        uint32_t transactions = 0;
        uint32_t errors = 0;
    };
    Clock::time_point m_start;
    Slot m_slots[kSlots]{};
};

// One controller's figures, counted by its bus's thread; its answers through its BusFigures,
// which counts them for the bus too.
class ControllerFigures {
public:
    ControllerFigures(int address, std::string name, std::string unit);

    // A reading kept from an accepted answer, in raw digits at decimals.
    void Reading(bool sv, int raw, int decimals);
    void Availability(bool online);
    void WriteDone();
    void WriteRefused(std::string_view reason);
    void WriteFailed(std::string_view reason);

    [[nodiscard]] int Address() const { return m_report.address; }
    [[nodiscard]] ControllerReport Report(AnswerWindow::Clock::time_point now) const;

private:
    friend class BusFigures;
    static void SetText(std::string& text, std::string_view prefix, std::string_view reason);

    ControllerReport m_report; // its window's summary aside, kept as reported
    AnswerWindow m_window;
};

// One bus's figures and its controllers', counted by the bus's thread.
class BusFigures {
public:
    using Clock = AnswerWindow::Clock;
    BusFigures(std::string name, std::string device, Clock::time_point start);

    // Adds a controller (one found by discovery too) and returns it; it stays where it is while
    // others are added. An address already added is returned as it is.
    ControllerFigures& Add(int address, std::string name, std::string unit);
    // nullptr for an address not added.
    [[nodiscard]] ControllerFigures* Find(int address);

    void Line(LineState state);
    [[nodiscard]] LineState Line() const { return m_report.line; }

    // How a request to c ended. answer: from the request's start to the answer's last byte.
    void Accepted(ControllerFigures& c, Clock::time_point now, std::chrono::system_clock::time_point wall,
                  std::chrono::microseconds answer);
    void Rejected(ControllerFigures& c, Clock::time_point now, std::string_view reason);
    void Unanswered(ControllerFigures& c, Clock::time_point now);
    void NotSent(ControllerFigures& c, Clock::time_point now);

    [[nodiscard]] BusReport Report(Clock::time_point now) const;

private:
    BusReport m_report; // its controllers, totals and rates aside, kept as reported
    RateWindow m_rate;
    std::deque<ControllerFigures> m_controllers; // in the order added
};

// A reading's raw digits as text at its decimals, exactly: 1824 at 1 is "182.4", -5 at 2 "-0.05".
[[nodiscard]] std::string RawText(int raw, int decimals);
