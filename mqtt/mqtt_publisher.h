// SPDX-License-Identifier: GPL-3.0-or-later
// Publishes readings to an MQTT broker without ever making the caller wait for it.
//
// Principles of operation:
// - Publish only puts the message in a bounded queue and wakes the publishing thread; it never
//   touches the network. When the queue is full the oldest message is dropped and counted: the
//   newest reading of a value matters more than an old one that never got out.
// - The publishing thread owns the libmosquitto client. It connects without blocking, retries a
//   broker that is down or has gone away with a doubling pause (0.25 s up to 8 s), and hands
//   messages to libmosquitto only while connected, at most a bounded number unacknowledged.
// - Every message is QoS 1 and retained. On each connect "online" is published, retained, to
//   the status topic; "offline" is the last will, and is also published on a clean Stop.
// - Changes of the connection (refused, lost, back) are reported through the report callback,
//   from the publishing thread, once per change. A TLS failure names the certificate check's
//   verdict (unknown authority, host name mismatch, expired), found by a handshake of our own.
// - Every message taken by Publish is counted, and counted again when the broker acknowledges
//   it, so that a program can wait until what it published has arrived (Flush) and say honestly
//   when it has not.
// - With a gather period, a thread that has work wakes once per period rather than once per
//   message and per acknowledgement; Publish wakes it only when it has gone idle.
// - Subscriptions are made again on every connect; messages on them go to the message callback,
//   from the publishing thread.
// - What the broker sends is bounded: a packet that is not whole after kIncomingLimit bytes
//   (a broker announcing a huge one) ends the connection instead of growing the program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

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
    // Topic filters subscribed to with QoS 1 on every connect, and who hears their messages
    // (topic, payload), on the publishing thread.
    std::vector<std::string> subscriptions;
    std::function<void(const std::string&, const std::string&)> onMessage;
    // Zero: each message goes out as soon as it is published. Otherwise, while messages flow, the
    // thread wakes once per this period, sends what came meanwhile and reads the broker's
    // acknowledgements together, instead of waking for every message and every acknowledgement:
    // a service publishing hundreds of readings a second spends most of its CPU on wake-ups.
    std::chrono::milliseconds gather{0};
};

class MqttPublisher {
public:
    static constexpr size_t kQueueLimit = 10000;
    static constexpr uint64_t kIncomingLimit = 256 * 1024; // bytes of one packet from the broker

    explicit MqttPublisher(MqttOptions options, std::function<void(const std::string&)> report = {});
    ~MqttPublisher(); // Stop with no grace
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Sets the client up (credentials, TLS files, last will) and starts the publishing thread. Does
    // not wait for the broker. False with a sentence in *error for options the library refuses.
    bool Start(std::string* error);

    // Queues a QoS 1 message, retained unless told otherwise. Never blocks on the broker.
    void Publish(std::string topic, std::string payload, bool retain = true);

    // Waits up to timeout (connecting meanwhile if need be) until every message taken by Publish
    // so far has been acknowledged by the broker. False when some were not (or were dropped).
    bool Flush(std::chrono::milliseconds timeout);

    // Publishes "offline", waits up to grace for everything queued to be acknowledged (only while
    // connected), disconnects and ends the thread.
    void Stop(std::chrono::milliseconds grace);

    [[nodiscard]] bool Connected() const { return m_connected.load(); }
    [[nodiscard]] uint64_t Dropped() const { return m_dropped.load(); }
    [[nodiscard]] uint64_t Acknowledged() const { return m_acknowledged.load(); }
    [[nodiscard]] uint64_t Accepted() const { return m_accepted.load(); }   // taken by Publish
    [[nodiscard]] uint64_t Delivered() const { return m_delivered.load(); } // of those, acknowledged

private:
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = true;
        bool counted = false; // taken by Publish, so its acknowledgement counts as delivered
    };

    void Run();
    void Report(const std::string& line);
    static void OnConnect(struct mosquitto*, void* self, int rc);
    static void OnPublish(struct mosquitto*, void* self, int mid);
    static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);
    static void OnSubscribe(struct mosquitto*, void* self, int mid, int count, const int* granted);
    void Wake();
    [[nodiscard]] std::string TlsCause();

    MqttOptions m_options;
    std::function<void(const std::string&)> m_report;
    struct mosquitto* m_client = nullptr;
    std::thread m_thread;
    int m_wakeFd = -1;

    std::mutex m_mutex; // guards m_queue, m_stopping, m_stopDeadline
    std::condition_variable m_deliveredChanged;
    std::deque<Message> m_queue;
    bool m_stopping = false;
    bool m_idle = false; // the thread waits for a wake-up, not for the end of a gather period
    std::chrono::steady_clock::time_point m_stopDeadline;

    std::atomic<bool> m_connected{false};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_acknowledged{0};
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_delivered{0};
    // Publishing thread only.
    std::unordered_set<int> m_inFlight; // message ids of counted messages not yet acknowledged
    bool m_packetSeen = false;          // a whole packet came in since the last look
    uint64_t m_consumedMark = 0;        // bytes read from the broker when the last whole packet was seen
    int m_unacknowledged = 0;
    int m_connackCode = -1; // -1 while waiting for the broker's answer
    std::string m_lastReport;
};
