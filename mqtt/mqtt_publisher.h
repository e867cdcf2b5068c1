// SPDX-License-Identifier: GPL-3.0-or-later
// Publishes readings to an MQTT broker without ever making the caller wait for it.
//
// Principles of operation:
// - Publish only puts the message in a queue and wakes the publishing thread; it never touches
//   the network. The queue holds at most one unsent message per topic: a newer message on a
//   topic takes the place of the older one still waiting (while the broker is away, or while
//   it is slower than the program). Memory is bounded by the number of topics, not by how long
//   the broker stays away, and no topic (discovery, availability, status) ever loses its latest
//   message to the volume of another. Each replaced message is counted (Replaced); the line
//   that reports the reconnection says how many were replaced and how long the broker was away.
// - A replaced message was never delivered: Delivered does not count it, so a program that
//   must account for every reading (orvelctl's exit status) says honestly that some did not
//   reach the broker. Flush returns as soon as every message taken is either acknowledged or
//   known never to be (replaced, dropped), false in the second case.
// - With keepState, the latest message of every retained topic published is also kept after it
//   went out, and all of them are published again on every connection and on RepublishState:
//   a broker restarted without persistence, or a consumer that lost its view (Home Assistant
//   announcing it is back online), gets the program's whole state again. An empty retained
//   message (which clears the topic on the broker) is sent once and then forgotten.
// - A message not retained is an event (a command's result), not state: it takes no other's
//   place in the queue and no later one takes its place, so that each of them is told.
// - The publishing thread owns the libmosquitto client. It connects without blocking, retries a
//   broker that is down or has gone away with a doubling pause (0.25 s up to 1 s; 1 s up to 32 s
//   while connections keep ending within seconds of being made), and hands
//   messages to libmosquitto only while connected, at most a bounded number unacknowledged.
// - Every message is QoS 1 and retained unless told otherwise. On each connect "online" is
//   published, retained, to the status topic; "offline" is the last will, and is also published
//   on a clean Stop, ahead of anything still queued.
// - Changes of the connection (refused, lost, back) are reported through the report callback,
//   from the publishing thread, once per change. A TLS failure names the certificate check's
//   verdict (unknown authority, host name mismatch, expired), found by a handshake of our own.
// - Every message taken by Publish is counted, and counted again when the broker acknowledges
//   it, so that a program can wait until what it published has arrived (Flush) and say honestly
//   when it has not.
// - With a gather period, a thread that has work wakes once per period rather than once per
//   message and per acknowledgement; Publish wakes it only when it has gone idle, which it does
//   after a few periods with nothing to send (a steady flow with the odd quiet period keeps it
//   on its beat, and never costs the publishing threads a wake-up of this one).
// - Subscriptions are made again on every connect; messages on them go to the message callback,
//   from the publishing thread, with their retained flag (a retained message is an old one the
//   broker kept, not something just said) and size. A payload over incomingLimit is not handed
//   on: the callback hears of it with refused set and no payload.
// - What the broker sends is bounded: a packet that is not whole after kIncomingLimit bytes
//   (a broker announcing a huge one) ends the connection instead of growing the program. The
//   bytes are those waiting on the socket before each read that leaves the packet unfinished.
// - It speaks MQTT 5, so that the broker says why it refuses a message or a subscription, keeps
//   the retained flag of what it forwards (a retained command published while the program is
//   subscribed is still known as retained) and names a session taken over. A broker that
//   speaks only 3.1.1 refuses version 5 in its CONNACK, or closes the connection unanswered: the
//   next attempt uses 3.1.1, and every one after once the broker answers it, said once. A refused publish or subscription is said once per topic, with the
//   broker's reason; a refused message counts as Refused, never as Delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "latest_per_topic.h"

// A message that came in on a subscription.
struct MqttIncoming {
    std::string topic;
    std::string payload;  // empty when refused
    size_t size = 0;      // of the payload as the broker sent it
    bool retained = false; // kept by the broker from before, not just published: never a fresh command
    bool refused = false;  // over MqttOptions::incomingLimit: its payload was not handed on
};

struct MqttOptions {
    std::string host = "localhost";
    int port = 1883;
    std::string statusTopic; // receives "online", and "offline" as the last will
    std::string clientId;    // empty: chosen by the broker
    int keepalive = 60;      // seconds
    std::string username;
    std::string password;    // used only with a username
    // TLS, on when any of cafile, capath or useOsCerts is given.
    std::string cafile;
    std::string capath;
    std::string certfile;
    std::string keyfile;
    std::string tlsVersion;  // "tlsv1.2", "tlsv1.3"; empty: the library's default
    bool insecure = false;   // do not check the broker's host name against its certificate
    bool useOsCerts = false;
    // Topic filters subscribed to with QoS 1 on every connect, and who hears their messages, on
    // the publishing thread (which may call Publish and RepublishState from there).
    std::vector<std::string> subscriptions;
    std::function<void(const MqttIncoming&)> onMessage;
    // Payload bytes above which an incoming message is refused (handed on with refused set and no
    // payload). 0: any size up to kIncomingLimit.
    size_t incomingLimit = 0;
    // Keep the latest message of every retained topic published and publish them all again on
    // every connection and on RepublishState (see above).
    bool keepState = false;
    // Zero: each message goes out as soon as it is published. Otherwise, while messages flow, the
    // thread wakes once per this period, sends what came meanwhile and reads the broker's
    // acknowledgements together, instead of waking for every message and every acknowledgement:
    // a service publishing hundreds of readings a second spends most of its CPU on wake-ups.
    std::chrono::milliseconds gather{0};
};

class MqttPublisher {
public:
    // Topics waiting at once; beyond it the oldest waiting message is dropped and counted. Far
    // above what a program's own topics come to.
    static constexpr size_t kQueueLimit = 100000;
    static constexpr uint64_t kIncomingLimit = 256 * 1024; // bytes of one packet from the broker

    explicit MqttPublisher(MqttOptions options, std::function<void(const std::string&)> report = {});
    ~MqttPublisher(); // Stop with no grace
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Sets the client up (credentials, TLS files, last will) without connecting: what can be
    // refused is refused here, so that a program can have a new client ready before it lets go
    // of its old one. False with a sentence in *error for options the library refuses.
    bool Prepare(std::string* error);
    // Prepares the client if that is not done yet and starts the publishing thread. Does not wait
    // for the broker. Messages published before the start wait in the queue.
    bool Start(std::string* error);

    // Queues a QoS 1 message, retained unless told otherwise, in place of any retained message on
    // topic still waiting; one not retained is an event, queued after the rest. Never blocks on
    // the broker. Any thread.
    void Publish(const std::string& topic, std::string_view payload, bool retain = true);

    // With keepState: queues the kept state again (every retained topic's latest message not
    // already waiting), to go out now or at the next connection. Any thread, the message callback
    // included. Without keepState it does nothing.
    void RepublishState();
    // With keepState: the kept state, (topic, payload) oldest first, e.g. for a program moving to
    // another broker to hand on. Any thread.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> State();

    // Waits up to timeout (connecting meanwhile if need be) until every message taken by Publish
    // so far has been acknowledged by the broker, or can no longer be (replaced by a newer one on
    // its topic, dropped). True when all were acknowledged.
    bool Flush(std::chrono::milliseconds timeout);

    // Puts "offline" ahead of everything queued, waits up to grace for all of it to be
    // acknowledged (only while connected), disconnects and ends the thread.
    void Stop(std::chrono::milliseconds grace);

    [[nodiscard]] bool Connected() const { return m_connected.load(); }
    [[nodiscard]] uint64_t Dropped() const { return m_dropped.load(); }   // taken, then dropped unsent
    [[nodiscard]] uint64_t Replaced() const { return m_replaced.load(); } // taken, then replaced unsent
    [[nodiscard]] uint64_t Refused() const { return m_refused.load(); }   // taken, then refused by the broker
    [[nodiscard]] uint64_t Acknowledged() const { return m_acknowledged.load(); }
    [[nodiscard]] uint64_t Accepted() const { return m_accepted.load(); }   // taken by Publish
    [[nodiscard]] uint64_t Delivered() const { return m_delivered.load(); } // of those, acknowledged

private:
    using Clock = std::chrono::steady_clock;
    // What the publishing thread learns at the start of a round, under the lock.
    struct Round {
        bool stopping = false;
        bool queueEmpty = false;
        bool gathering = false; // a timed round: sends what came meanwhile, reads what the broker sent
        Clock::time_point stopDeadline;
    };

    // The publishing thread's loop and its parts.
    void Run();
    Round BeginRound();
    void Attempt(Clock::time_point now);                 // a connection, without waiting for it
    short Wait(const Round& round, Clock::time_point now); // the socket's poll events
    int ReadBroker(const Round& round, short revents, bool* flooded); // libmosquitto's result
    void Serve(const Round& round, short revents, Clock::time_point now);
    void Lose(const std::string& why, Clock::time_point now);
    void Back(Clock::time_point now);                    // connected again: said, with the time away
    void SendQueued();
    void Report(const std::string& line);
    static void OnConnect(struct mosquitto*, void* self, int rc, int flags, const struct mqtt5__property* props);
    static void OnPublish(struct mosquitto*, void* self, int mid, int reason, const struct mqtt5__property* props);
    static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);
    static void OnSubscribe(struct mosquitto*, void* self, int mid, int count, const int* granted,
                            const struct mqtt5__property* props);
    static void OnDisconnect(struct mosquitto*, void* self, int reason, const struct mqtt5__property* props);
    void SayRefused(const std::string& topic, const std::string& what); // once per topic
    [[nodiscard]] bool Speaks5() const;
    void UseProtocol(int version, Clock::time_point next); // for the next attempt, at next
    void SayOnly311();
    void Wake();
    void QueueState(); // m_mutex held
    [[nodiscard]] std::string TlsCause();

    MqttOptions m_options;
    std::function<void(const std::string&)> m_report;
    struct mosquitto* m_client = nullptr;
    std::thread m_thread;
    int m_wakeFd = -1;

    std::mutex m_mutex; // guards m_queue, m_state, m_replacedAway, m_stopping, m_stopDeadline
    std::condition_variable m_deliveredChanged;
    LatestPerTopic m_queue;
    LatestPerTopic m_state;      // with keepState: the latest non-empty message of each retained topic
    uint64_t m_replacedAway = 0; // replaced since the connection was lost
    bool m_stopping = false;
    bool m_idle = false; // the thread waits for a wake-up, not for the end of a gather period
    std::chrono::steady_clock::time_point m_stopDeadline;

    std::atomic<bool> m_connected{false};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_replaced{0};
    std::atomic<uint64_t> m_refused{0};
    std::atomic<uint64_t> m_acknowledged{0};
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_delivered{0};
    // Publishing thread only.
    const std::string m_broker; // host and port, as reports name it
    std::unordered_set<int> m_inFlight; // message ids of counted messages not yet acknowledged
    std::unordered_map<int, std::string> m_topicOf;     // message id of every publish in flight: its topic
    std::unordered_map<int, std::string> m_subscribing; // message id of a subscription: its filter
    std::unordered_set<std::string> m_refusedTopics;    // refusals already said
    int m_protocol = 5;       // MQTT version of the next attempt: 5, or 4 (3.1.1) once the broker refused 5
    bool m_spoke5 = false;    // the broker answered a connection of version 5: never tried in 3.1.1
    bool m_trying311 = false; // a broker that closed a connection of version 5 unanswered is tried in 3.1.1
    int m_brokerReason = 0;   // of the broker's DISCONNECT, 0 when none came
    bool m_packetSeen = false;          // a whole packet came in since the last look
    uint64_t m_unfinishedBytes = 0;     // read of a packet not yet whole, as near as known
    bool m_attempted = false;           // a first connection was tried: the next ones reconnect
    bool m_socketOpen = false;
    bool m_wasConnected = false;
    Clock::duration m_retry{};
    Clock::duration m_unsteadyRetry{}; // zero until a connection ends soon after it was made
    Clock::time_point m_connectedAt;
    Clock::time_point m_nextAttempt;
    Clock::time_point m_connectDeadline;
    std::optional<Clock::time_point> m_awaySince; // the broker has been away (or never there) since
    int m_quietRounds = 0;              // rounds in a row in which nothing went out
    int m_unacknowledged = 0;
    int m_connackCode = -1; // -1 while waiting for the broker's answer
    std::string m_lastReport;
};
