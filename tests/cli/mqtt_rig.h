// SPDX-License-Identifier: GPL-3.0-or-later
// A real mosquitto broker on a free loopback port, started and stopped by the test, and a
// subscriber that records what arrives.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A port the kernel has just handed out and taken back, so nothing else listens there.
int FreeLoopbackPort();

class TestBroker {
public:
    // extraConfig is appended to the configuration file (e.g. a password file).
    explicit TestBroker(QString extraConfig = {});
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    // Starts the broker and waits until it says it is running; false with its output in Log().
    bool Start();
    // SIGTERM, then waits for it to end.
    void Stop();

    [[nodiscard]] int Port() const { return m_port; }
    [[nodiscard]] QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    [[nodiscard]] QString Dir() const { return m_dir.path(); }
    [[nodiscard]] const QString& Log() const { return m_log; }

private:
    QTemporaryDir m_dir;
    QString m_extraConfig;
    int m_port = 0;
    QProcess m_process;
    QString m_log;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
    int qos = 0;
};

inline constexpr std::chrono::seconds kArrival{20}; // only a failure waits this long

// Matches for TestSubscriber::WaitFor: a message on topic, and one saying payload there.
inline auto Topic(const std::string& topic) {
    return [topic](const MqttMessage& m) { return m.topic == topic; };
}
inline auto TopicSays(const std::string& topic, const std::string& payload) {
    return [topic, payload](const MqttMessage& m) { return m.topic == topic && m.payload == payload; };
}

// Broker configuration letting in only user with password, each allowed what acl says
// (mosquitto's acl_file lines after "user USER"); its files in dir. Empty if they could not be
// written.
QString AccessControl(const QString& dir, const QString& user, const QString& password, const QString& acl);

// Publishes one QoS 1 message and waits until the broker has taken it; false if it did not.
bool PublishOnce(int port, const std::string& topic, const std::string& payload, bool retain);

class TestSubscriber {
public:
    // Connects (blocking) and subscribes to topic with QoS 1, waiting until the broker has taken
    // the subscription; IsConnected tells whether it worked.
    TestSubscriber(int port, const std::string& topic, const std::string& username = {}, const std::string& password = {});
    // Several filters at once, as a client that names each topic it wants (a broker may keep
    // retained messages from filters with wildcards).
    TestSubscriber(int port, const std::vector<std::string>& topics, const std::string& username = {},
                   const std::string& password = {});
    ~TestSubscriber();
    TestSubscriber(const TestSubscriber&) = delete;
    TestSubscriber& operator=(const TestSubscriber&) = delete;

    [[nodiscard]] bool IsConnected() const { return m_connected; }
    // The first message (in arrival order, from the start) that matches, or false after timeout.
    bool WaitFor(const std::function<bool(const MqttMessage&)>& match, std::chrono::milliseconds timeout,
                 MqttMessage* found = nullptr);
    [[nodiscard]] std::vector<MqttMessage> Messages();

private:
    static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);

    struct mosquitto* m_client = nullptr;
    bool m_connected = false;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<MqttMessage> m_messages;
    size_t m_subscribed = 0; // subscriptions the broker has acknowledged
};

// A broker that accepts one client, acknowledges its connection and then announces a PUBLISH of
// 256 MB, sending zeros for it (64 kB every 5 ms, a fast network's pace) until the client goes away or limit bytes have been sent.
class FloodingBroker {
public:
    FloodingBroker();
    ~FloodingBroker();
    FloodingBroker(const FloodingBroker&) = delete;
    FloodingBroker& operator=(const FloodingBroker&) = delete;

    [[nodiscard]] int Port() const { return m_port; }
    // The most bytes one connection took before the client went away.
    [[nodiscard]] long long MostSent() const { return m_mostSent.load(); }

private:
    void Serve();

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_mostSent{0};
    std::thread m_thread;
};
