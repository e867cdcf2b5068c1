// SPDX-License-Identifier: GPL-3.0-or-later
// One bus, polled by a thread of its own: every controller's PV and SV in turn, as fast as the
// line allows and never faster than the configured spacing or each controller's interval. The
// line is BusLine's, the queued writes WriteQueue's; this is the schedule and what a reading
// means for the plant.
//
// Principles of operation:
// - A controller is online at an accepted answer and offline after offlineAfter unanswered
//   requests in a row; each change is posted (retained) and logged once.
// - An accepted reading goes to the reading store, and to the publisher as each controller's
//   publish, deadband and heartbeat say (reading_filter.h); nothing here waits on the broker, a
//   Modbus client, a file or the gateway's other threads. A controller that went
//   offline has its next readings published whatever they say.
// - A controller with an interval is polled (PV, then SV) at most once per interval; when no
//   controller is due the thread sleeps until the first is, or until a write is queued.
// - With discover, addresses 01..99 not yet polled are asked for their PV at start and every
//   discoverMinutes; one that answers is polled from then on, named "Controller NN", and posted
//   to the gateway's events, as is a decimal count first known or changed.
// - The bus's health figures (figures.h) are counted here, by this thread alone; their report is
//   put out at most once a second (and at least at every turn of the loop after one), for the
//   gateway's owner to take without waiting.
// - Writes are carried out between requests, one per pass over the controllers so that writes
//   never stop polling (and one between the addresses of a discovery scan): the WX frame, its
//   answer checked, then SV read back. An SV its controller holds already (as last read) is done
//   without a write.
// - A shared bus (share_exchange.h) puts one client request, byte for byte, on the line after
//   each of its own transactions at most, in the order the requests came, so that its own polling
//   keeps at least half its rate; while it has nothing due, clients are served one after another.
//   What the line brought goes back to that client alone, unjudged: a client's answer never
//   becomes a reading, and the thread's own answers never reach a client. After a request that is
//   not a read, the controller's SV is read again at once.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bus_line.h"
#include "config.h"
#include "figures.h"
#include "gateway_events.h"
#include "iso_time.h"
#include "publish_outlet.h"
#include "published.h"
#include "reading_filter.h"
#include "reading_payload.h"
#include "reading_store.h"
#include "share_exchange.h"
#include "topic_layout.h"
#include "wake_fd.h"
#include "write_queue.h"

class BusPoller {
public:
    // Readings and availability go to outlet, controllers found and decimal counts to events,
    // under topics. share: where a shared bus's client requests come from; null for a bus not shared.
    BusPoller(BusConfig config, TopicLayout topics, GatewayEvents& events, PublishOutlet& outlet, ReadingStore& store,
              std::shared_ptr<ShareExchange> share = nullptr);
    ~BusPoller(); // stops
    BusPoller(const BusPoller&) = delete;
    BusPoller& operator=(const BusPoller&) = delete;

    // False with the system's reason when the bus's descriptors could not be made: then Start
    // would fail and Stop would wait for ever.
    [[nodiscard]] bool Ready(std::string* error) const;
    // Claims the controllers' Modbus units and starts the thread; a bus that is not Ready does not start.
    void Start();
    void Stop();
    // True while the thread runs and has come round its loop within its stall window.
    [[nodiscard]] bool Alive() const;
    [[nodiscard]] const BusConfig& Config() const { return m_config; }
    [[nodiscard]] uint64_t Readings() const { return m_readings.load(); }

    // Where writes to this bus's controllers are queued, from any thread.
    [[nodiscard]] WriteQueue& Writes() { return m_writes; }
    // The longest a write's outcome can take on this line, a full queue ahead of it included.
    [[nodiscard]] std::chrono::steady_clock::duration WriteWait() const;
    // The latest report of the bus's health figures, from any thread; never null.
    [[nodiscard]] std::shared_ptr<const BusReport> Report() const { return m_report.Get(); }

private:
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
        BusLine::AnswerDue answerDue;
        ControllerFigures* figures = nullptr; // in m_figures, which keeps it where it is
    };

    void Run();
    // The line's transaction, the thread's heartbeat beaten first: a discovery scan of a slow
    // line is many requests in one turn of the loop.
    BusLine::Answer Ask(const unsigned char* block, int length, int address, bool sv,
                        BusLine::AnswerDue* due = nullptr);
    void Poll(Controller& c, bool sv);
    void Discover();
    void DoWrite(const QueuedWrite& w);
    // Carries out the first queued write; false when there was none.
    bool DoQueuedWrite();
    void Miss(Controller& c);
    void SayRefusal(Controller& c, bool sv, const std::string& noDigits);
    void Answered(Controller& c);
    void SetAvailability(Controller& c, int online);
    void Claim(Controller& c);
    // Puts the first client request waiting on the line and hands back what came; false when none waited.
    bool ServeShare();
    enum class Wake { Time, Write, Share, Stop };
    // Sleeps up to d, or until a write or a client request is queued or the thread is to stop.
    Wake Idle(std::chrono::steady_clock::duration d);
    // The end of a pass over every controller; sleeps when none was due during it.
    bool EndRound();
    // The heartbeat, and the figures' report when a second has passed since the last.
    void Beat();
    // How a request to c ended, in the figures.
    void Count(Controller& c, const BusLine::Answer& a);
    [[nodiscard]] std::string Topic(int address, const char* leaf) const;
    Controller* Find(int address);

    BusConfig m_config;
    TopicLayout m_topics;
    GatewayEvents& m_events;
    PublishOutlet& m_outlet;
    ReadingStore& m_store;
    WakeFd m_stop; // wakes the thread from its waits when Stop is called
    BusLine m_line;
    WriteQueue m_writes;
    std::shared_ptr<ShareExchange> m_share;
    std::vector<uint8_t> m_passed; // what the line brought for a client request
    std::vector<Controller> m_controllers; // the thread's alone once it runs
    BusFigures m_figures;                  // likewise
    Published<BusReport> m_report;
    std::chrono::steady_clock::time_point m_nextReport{};
    IsoTimeWriter m_stamps;  // the readings' times, written by this bus's thread alone
    ReadingPayloadWriter m_payloads; // the readings' JSON, likewise
    std::thread m_thread;
    bool m_polledInRound = false; // since the last pass over every controller ended
    bool m_wroteInRound = false;
    std::atomic<bool> m_stopping{false}; // read between requests, where no syscall is needed
    std::atomic<bool> m_running{false};
    std::atomic<int64_t> m_heartbeat{0}; // steady clock, milliseconds
    std::atomic<uint64_t> m_readings{0};
    std::chrono::steady_clock::time_point m_nextDiscovery{}; // epoch: at the first turn
};
