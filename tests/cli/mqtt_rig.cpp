// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqtt_rig.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <QDeadlineTimer>
#include <QFile>

int FreeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address carries port 0, which asks the kernel to choose; getsockname then writes
    // the chosen port back into address.
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        qFatal("no free loopback port");
    close(s);
    return ntohs(address.sin_port);
}

TestBroker::TestBroker(QString extraConfig) : m_extraConfig(std::move(extraConfig)), m_port(FreeLoopbackPort()) {
    // The broker logs to stderr while readAll() reads the stdout channel, so Start() finds the
    // running line only because the two are merged.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

TestBroker::~TestBroker() {
    Stop();
}

// The port was fixed at construction, so a restart after Stop() listens at the same Address(). A
// false return on timeout leaves the process running until Stop() or the destructor ends it.
bool TestBroker::Start() {
    const QString config = m_dir.filePath(QStringLiteral("mosquitto.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Run as whoever runs the test: as root the broker would otherwise switch to a user that
    // cannot read this directory.
    const passwd* me = getpwuid(getuid());
    file.write(QStringLiteral("listener %1 127.0.0.1\n"
                              "persistence false\n"
                              "log_dest stderr\n"
                              "user %2\n")
                   .arg(m_port)
                   .arg(QString::fromLocal8Bit(me != nullptr ? me->pw_name : "root"))
                   .toUtf8());
    // Extra configuration takes the place of the anonymous line, so a caller that passes any must
    // itself say who may connect.
    file.write(m_extraConfig.isEmpty() ? QByteArray("allow_anonymous true\n") : m_extraConfig.toUtf8());
    // Closing flushes the text to disk before the broker reads it.
    file.close();

    m_log.clear();
    m_process.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), config});
    if (!m_process.waitForStarted())
        return false;
    QDeadlineTimer deadline(20000);
    // Output is accumulated and the whole log searched, so a line split between two reads is still
    // found.
    while (!m_log.contains(QStringLiteral(" running"))) {
        if (m_process.state() != QProcess::Running || deadline.hasExpired())
            return false;
        m_process.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        m_log += QString::fromLocal8Bit(m_process.readAll());
    }
    return true;
}

void TestBroker::Stop() {
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // Ten seconds for an orderly end, then a forced one; the second wait collects the killed
    // process.
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
    m_log += QString::fromLocal8Bit(m_process.readAll());
}

TestSubscriber::TestSubscriber(int port, const std::string& topic, const std::string& username,
                               const std::string& password)
    : TestSubscriber(port, std::vector<std::string>{topic}, username, password) {}

// Every early return leaves m_connected false, and the object can still be destroyed normally.
TestSubscriber::TestSubscriber(int port, const std::vector<std::string>& topics, const std::string& username,
                               const std::string& password) {
    mosquitto_lib_init();
    m_client = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(m_client, &TestSubscriber::OnMessage);
    // Runs on the library's thread, with self being the this pointer given to mosquitto_new. The
    // count is raised under the mutex so the constructor's wait cannot miss it.
    mosquitto_subscribe_callback_set(m_client, [](struct mosquitto*, void* self, int, int, const int*) {
        auto* subscriber = static_cast<TestSubscriber*>(self);
        {
            const std::lock_guard lock(subscriber->m_mutex);
            ++subscriber->m_subscribed;
        }
        subscriber->m_arrived.notify_all();
    });
    if (!username.empty())
        mosquitto_username_pw_set(m_client, username.c_str(), password.c_str());
    if (mosquitto_connect(m_client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        return;
    // One request per topic brings one acknowledgement per topic, which is what makes m_subscribed
    // comparable with topics.size(): three topics are ready at a count of 3.
    for (const std::string& topic : topics) {
        if (mosquitto_subscribe(m_client, nullptr, topic.c_str(), 1) != MOSQ_ERR_SUCCESS)
            return;
    }
    if (mosquitto_loop_start(m_client) != MOSQ_ERR_SUCCESS)
        return;
    // Subscribed once the broker says so: what is published from then on reaches this client.
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so acknowledgements that arrived before this point
    // count too.
    m_connected = m_arrived.wait_for(lock, kArrival, [this, &topics] { return m_subscribed == topics.size(); });
}

QString AccessControl(const QString& dir, const QString& user, const QString& password, const QString& acl) {
    const QString passwords = dir + "/passwords";
    const QString rules = dir + "/acl";
    QProcess tool;
    tool.start("mosquitto_passwd", {"-c", "-b", passwords, user, password});
    if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return {};
    QFile file(rules);
    if (!file.open(QIODevice::WriteOnly) || file.write(("user " + user + "\n" + acl).toUtf8()) < 0)
        return {};
    return "allow_anonymous false\npassword_file " + passwords + "\nacl_file " + rules + "\n";
}

// No library thread is started here: the mosquitto_loop calls below do the network work, and the
// callback fires inside them on the caller's thread. At QoS 1 it fires when the broker's
// acknowledgement arrives.
bool PublishOnce(int port, const std::string& topic, const std::string& payload, bool retain) {
    mosquitto_lib_init();
    struct mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    std::atomic<bool> published{false};
    mosquitto_user_data_set(client, &published);
    mosquitto_publish_callback_set(client, [](struct mosquitto*, void* done, int) {
        static_cast<std::atomic<bool>*>(done)->store(true);
    });
    bool ok = mosquitto_connect(client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
              mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                retain) == MOSQ_ERR_SUCCESS;
    const QDeadlineTimer deadline(kArrival);
    // Slices of at most 100 ms let the deadline be checked between them.
    while (ok && !published && !deadline.hasExpired())
        ok = mosquitto_loop(client, 100, 1) == MOSQ_ERR_SUCCESS;
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    // Both are needed: running out of time leaves ok true with published still false.
    return ok && published;
}

TestSubscriber::~TestSubscriber() {
    mosquitto_disconnect(m_client);
    // The loop thread must be gone before the client is destroyed and the members its callbacks
    // use go away.
    mosquitto_loop_stop(m_client, true);
    mosquitto_destroy(m_client);
}

void TestSubscriber::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message) {
    auto* subscriber = static_cast<TestSubscriber*>(self);
    MqttMessage m;
    m.topic = message->topic;
    // The payload is copied by length because MQTT payloads may contain zero bytes and carry no
    // terminator; the library frees the message after the callback.
    m.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    m.retain = message->retain;
    m.qos = message->qos;
    {
        const std::lock_guard lock(subscriber->m_mutex);
        subscriber->m_messages.push_back(std::move(m));
    }
    subscriber->m_arrived.notify_all();
}

// Each call searches from the first recorded message, so one that arrived before the call counts,
// and repeating a call finds the same message again. match runs with the mutex held and must not
// call back into Messages() or WaitFor().
bool TestSubscriber::WaitFor(const std::function<bool(const MqttMessage&)>& match, std::chrono::milliseconds timeout,
                             MqttMessage* found) {
    std::unique_lock lock(m_mutex);
    size_t seen = 0;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; seen < m_messages.size(); ++seen) {
            if (match(m_messages[seen])) {
                if (found != nullptr)
                    *found = m_messages[seen];
                return true;
            }
        }
        // Waiting releases the mutex, so a message can slip in just as time runs out. With seen at
        // 2 and three messages stored, the loop goes round once more to test the third before
        // giving up.
        if (m_arrived.wait_until(lock, until) == std::cv_status::timeout && seen == m_messages.size())
            return false;
    }
}

std::vector<MqttMessage> TestSubscriber::Messages() {
    const std::lock_guard lock(m_mutex);
    return m_messages;
}

FloodingBroker::FloodingBroker() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 4) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        qFatal("no listening socket for the flooding broker");
    m_port = ntohs(address.sin_port);
    // Started last, since Serve() uses the listening socket at once.
    m_thread = std::thread(&FloodingBroker::Serve, this);
}

FloodingBroker::~FloodingBroker() {
    m_stop = true;
    // Wakes a thread blocked in accept(), which would not notice m_stop by itself. The descriptor
    // is closed only after the join, so Serve() never works on a number that has been reused.
    shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    close(m_listener);
}

void FloodingBroker::Serve() {
    constexpr long long kLimit = 512LL * 1024 * 1024;
    while (!m_stop) {
        const int client = accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        // A client that stops reading would block send() for good; after 200 ms it fails with
        // EAGAIN instead, and the loop looks at m_stop again.
        timeval limit{0, 200000};
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        char connect[512];
        // Whatever arrives first is taken as the connection request; its content is not examined.
        if (recv(client, connect, sizeof connect, 0) > 0) {
            const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
            // PUBLISH, remaining length 268435455: the most the protocol can announce.
            const unsigned char huge[] = {0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 'x'};
            send(client, connack, sizeof connack, MSG_NOSIGNAL);
            send(client, huge, sizeof huge, MSG_NOSIGNAL);
            static const std::vector<char> zeros(64 * 1024, 0);
            long long sent = 0;
            while (!m_stop && sent < kLimit) {
                const ssize_t n = send(client, zeros.data(), zeros.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    // Counts zeros the kernel accepted, which can run ahead of what the client has
                    // read. sent starts again at 0 for each connection, so the maximum keeps the
                    // largest.
                    m_mostSent = std::max(m_mostSent.load(), sent += n);
                    // At the pace of a fast network rather than of loopback memory copies.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    break;
            }
        }
        close(client);
    }
}
