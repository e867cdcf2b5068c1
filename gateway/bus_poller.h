// SPDX-License-Identifier: GPL-3.0-or-later
// One bus, polled by a thread of its own: every controller's PV and SV in turn, as fast as the
// line allows and never faster than the configured spacing or each controller's interval.
//
// Principles of operation:
// - The device is opened by path; one that is missing or lost is tried again every two seconds,
//   and said once when lost and once when back.
// - Each request waits for its answer's first byte for the answer timeout, then for the rest its
//   wire time and a byte gap (answer_timing.h); pending bytes are thrown away before each request.
// - A line just opened may be in the middle of an answer to someone else's request (a poller of
//   the configuration before a reload): the first request waits until the line has been quiet for
//   the answer timeout, else every answer would come one request late.
// - A controller is online at an accepted answer and offline after offlineAfter unanswered
//   requests in a row; each change is published (retained) and logged once.
// - An accepted reading goes to the reading store, and to the publish callback as each
//   controller's publish, deadband and heartbeat say (reading_filter.h); nothing here waits on
//   the broker or a Modbus client. A controller that went offline has its next readings
//   published whatever they say.
// - A controller with an interval is polled (PV, then SV) at most once per interval; when no
//   controller is due the thread sleeps until the first is, or until a write is queued.
// - With discover, addresses 01..99 not yet polled are asked for their PV at start and every
//   discoverMinutes; one that answers is polled from then on, named "Controller NN".
// - Writes of SV come from other threads as a queue of at most kMaxWrites; the thread carries them
//   out between requests, one per pass over the controllers so that writes never stop polling (and
//   one between the addresses of a discovery scan): the WX frame, its answer checked, then SV read
//   back. An SV its controller holds already (as last read) is done without a write. Each one's
//   outcome is told to whoever queued it; writes still queued when the line is down or the bus
//   stops end as unanswered.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "iso_time.h"
#include "protocol.h"
#include "reading_filter.h"
#include "reading_payload.h"
#include "reading_store.h"
#include "serial_port.h"
#include "topic_layout.h"
#include "write_result.h"

struct BusEvents {
    std::function<void(const std::string& topic, std::string_view payload, bool retain)> publish;
    TopicLayout topics;
    // A controller found by discovery (discover = true), on the bus thread.
    std::function<void(const ControllerConfig&)> found;
    // A controller's decimal count, known from its first PV answer or changed since, on the bus
    // thread.
    std::function<void(const ControllerConfig&, int decimals)> decimals;
};

class BusPoller {
public:
    BusPoller(BusConfig config, BusEvents events, ReadingStore& store);
    ~BusPoller(); // stops
    BusPoller(const BusPoller&) = delete;
    BusPoller& operator=(const BusPoller&) = delete;

    void Start();
    void Stop();
    // True while the thread runs and has come round its loop within the last few seconds.
    [[nodiscard]] bool Alive() const;
    [[nodiscard]] const BusConfig& Config() const { return m_config; }
    [[nodiscard]] uint64_t Readings() const { return m_readings.load(); }

    static constexpr size_t kMaxWrites = 16;

    // Queues a write of SV (raw digits at the controller's decimals). False with a reason when it
    // is refused at once: the queue full (Busy), or an unknown address, no allow_write, out of
    // range, decimals not known yet (Invalid). `done`, when given, is called exactly once with
    // the outcome: for a refusal at once, before QueueWrite returns (so it must not take a lock
    // its caller holds); otherwise on the bus thread, or in Stop. An SV the controller holds
    // already is done without a write.
    bool QueueWrite(int address, int raw, std::string* why, WriteDone done = {});
    // The same from a decimal text, e.g. "30.5", as MQTT commands carry it.
    bool QueueWriteText(int address, const std::string& text, std::string* why, WriteDone done = {});
    // The longest a write's outcome can take on this line, a full queue ahead of it included.
    [[nodiscard]] std::chrono::steady_clock::duration WriteWait() const;

private:
    // From the start of a request to its answer's last byte, as learnt from one controller's
    // latest answers; the thread sleeps that long before it first looks.
    struct AnswerDue {
        std::chrono::steady_clock::duration due{}; // zero: not learnt yet
        int sinceWatched = 0; // answers found whole at the learnt time since one was watched arrive
        // Whether the next answer is looked for at the learnt time rather than watched from its
        // first byte on.
        [[nodiscard]] bool Predicts() const;
        // wholeWhenDue: looked for at the learnt time and found whole at the first look.
        void Learn(bool wholeWhenDue, std::chrono::steady_clock::duration lastByte);
    };
    struct Controller {
        explicit Controller(ControllerConfig c)
            : config(std::move(c)), pvFilter(config.readings, false), svFilter(config.readings, true) {}
        ControllerConfig config;
        ReadingFilter pvFilter;
        ReadingFilter svFilter; // an SV that changed by one count is published
        std::chrono::steady_clock::time_point nextPoll{}; // epoch: due at once
        int misses = 0;
        int availability = -1; // -1 not yet known, 0 offline, 1 online
        int decimals = -1;     // from the latest accepted PV; -1 none yet
        std::string refused[2]; // PV, SV: why the latest answer had no digits to read, once said
        std::string readingTopic[2]; // PV, SV: where the readings go, once worked out
        FrameBuffer request[2] = {};  // PV, SV: the poll request, once built (a frame starts with STX)
        bool svKnown = false;  // svRaw is the latest SV read or written
        int svRaw = 0;
        int unit = 0; // its Modbus unit, once claimed; 0 none
        AnswerDue answerDue;
    };
    struct Answer {
        AnswerOutcome outcome = AnswerOutcome::NoAnswer;
        std::array<unsigned char, ANSWER_READ_MAX> bytes{}; // after the echo
        int length = 0;
        int raw = 0;
        int decimals = 0;
        bool lost = false;
        std::string noDigits; // the judge's reason when the value bytes were no digits
    };
    struct Write {
        int address = 0;
        int raw = 0;
        WriteDone done;
    };

    void Run();
    bool OpenLine();
    void QuietLine();
    // due: the controller's learnt answer time, or nullptr to watch from the first byte on.
    Answer Transact(const unsigned char* block, int length, int address, bool sv, AnswerDue* due = nullptr);
    void Poll(Controller& c, bool sv);
    void Discover();
    void DoWrite(const Write& w);
    // Carries out the first queued write; false when there was none.
    bool DoQueuedWrite();
    // Ends every queued write as unanswered, with the reason.
    void DropWrites(const std::string& reason);
    void Miss(Controller& c);
    void SayRefusal(Controller& c, bool sv, const std::string& noDigits);
    void Answered(Controller& c);
    void SetAvailability(Controller& c, int online);
    bool Sleep(std::chrono::steady_clock::duration d);
    // The same until a time at most kShortWait away, without watching for the stop.
    bool SleepUntil(std::chrono::steady_clock::time_point t);
    enum class Wake { Time, Write, Stop };
    // Sleeps up to d, or until a write is queued or the thread is to stop.
    Wake Idle(std::chrono::steady_clock::duration d);
    // The end of a pass over every controller; sleeps when none was due during it.
    bool EndRound();
    [[nodiscard]] std::string Topic(int address, const char* leaf) const;
    Controller* Find(int address);

    BusConfig m_config;
    BusEvents m_events;
    ReadingStore& m_store;
    std::vector<Controller> m_controllers;
    CSerialPort m_port;
    DecimalTable m_decimals; // of this bus's controllers, from their PV answers
    IsoTimeWriter m_stamps;  // the readings' times, written by this bus's thread alone
    ReadingPayloadWriter m_payloads; // the readings' JSON, likewise
    PortHandle* m_handle = nullptr;
    std::chrono::microseconds m_character{0};
    std::chrono::microseconds m_timeout{0};
    std::thread m_thread;
    int m_stopFd = -1;                  // wakes the thread from its waits when Stop is called
    int m_writeFd = -1;                 // wakes the thread from Idle when a write is queued
    bool m_polledInRound = false;       // since the last pass over every controller ended
    bool m_wroteInRound = false;
    std::atomic<bool> m_stopping{false}; // read between requests, where no syscall is needed
    std::atomic<bool> m_running{false};
    std::atomic<int64_t> m_heartbeat{0}; // steady clock, milliseconds
    std::atomic<uint64_t> m_readings{0};
    bool m_lineReported = false;        // the line's trouble has been said
    bool m_lost = false;                // the device went while open: what comes back is checked
    std::string m_reopenRefusal;        // why what is at the path now is not the device lost, once said
    bool m_writeTroubleReported = false; // a request that did not go out whole has been said
    bool m_lineQuiet = false; // the last transaction ended with an answer taken whole: nothing to flush
    std::chrono::steady_clock::time_point m_lastRequest{};
    std::chrono::steady_clock::time_point m_nextDiscovery{}; // epoch: at the first turn

    std::vector<unsigned char> m_received; // what a transaction reads, echo included
    std::mutex m_writeMutex; // guards m_writes and the decimals other threads read
    std::deque<Write> m_writes;
};
