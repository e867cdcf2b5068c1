// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqtt_publisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "broker_address.h"
#include "tls_probe.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstRetry = 250ms;
// A broker back from a restart is found within a second, and the plant's state republished soon
// after; an attempt on a broker that refuses costs next to nothing.
constexpr auto kLongestRetry = 1s;
// A connection that ends sooner than kSteady after it was made (a broker that takes it and then
// misbehaves, another client taking the session over) is tried again after a pause doubling from
// kFirstUnsteadyRetry: retrying at once would only repeat the failure several times a second.
constexpr auto kSteady = 10s;
constexpr auto kFirstUnsteadyRetry = 1s;
constexpr auto kLongestUnsteadyRetry = 32s;
constexpr auto kConnectLimit = 10s; // a broker that takes the connection but never answers it
constexpr int kUnacknowledgedLimit = 100;
constexpr auto kIdleWake = 1000ms;  // keepalive pings are sent from this loop
constexpr int kReadCallsPerRound = 1000;
// Rounds in a row in which nothing went out; a few of them and the thread goes idle.
constexpr int kQuietRoundsBeforeIdle = 3;

std::once_flag g_libraryReady;

std::string ErrorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(rc);
}

int Millis(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

// The broker's own words on a refusal (MQTT 5's reason string), when it gave any.
std::string BrokerReasonText(const mosquitto_property* props) {
    char* text = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_REASON_STRING, &text, false) == nullptr || text == nullptr)
        return {};
    std::string said = std::string(" (\"") + text + "\")";
    std::free(text);
    return said;
}

} // namespace

MqttPublisher::MqttPublisher(MqttOptions options, std::function<void(const std::string&)> report)
    : m_options(std::move(options)), m_report(std::move(report)), m_broker(BrokerText(m_options.host, m_options.port)) {}

MqttPublisher::~MqttPublisher() {
    Stop(0ms);
    if (m_client != nullptr)
        mosquitto_destroy(m_client);
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

void MqttPublisher::Report(const std::string& line) {
    // The same trouble on every retry is said once.
    if (line == m_lastReport)
        return;
    m_lastReport = line;
    if (m_report)
        m_report(line);
}

void MqttPublisher::OnConnect(struct mosquitto* client, void* self, int rc, int, const mosquitto_property*) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    publisher->m_connackCode = rc;
    publisher->m_packetSeen = true;
    if (rc != 0)
        return;
    // A broker that lost its retained messages (restarted without persistence) has them again;
    // one that kept them hears the same again. Queued before "online" goes out, so that whatever
    // the program publishes once it is seen online comes after the state, never before.
    if (publisher->m_options.keepState) {
        const std::lock_guard lock(publisher->m_mutex);
        publisher->QueueState();
    }
    publisher->m_subscribing.clear();
    publisher->m_brokerReason = 0;
    // Retain as published: a retained command that arrives while connected is still known as one
    // (3.1.1 brokers clear the flag for subscribers already there), and never carried out.
    const int options = publisher->Speaks5() ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
    for (const std::string& filter : publisher->m_options.subscriptions) {
        int mid = 0;
        if (mosquitto_subscribe_v5(client, &mid, filter.c_str(), 1, options, nullptr) == MOSQ_ERR_SUCCESS)
            publisher->m_subscribing[mid] = filter;
    }
    static const char online[] = "online";
    int mid = 0;
    if (mosquitto_publish(client, &mid, publisher->m_options.statusTopic.c_str(), sizeof online - 1, online, 1,
                          true) == MOSQ_ERR_SUCCESS) {
        ++publisher->m_unacknowledged;
        publisher->m_topicOf[mid] = publisher->m_options.statusTopic;
    }
    publisher->m_connected = true;
}

void MqttPublisher::OnPublish(struct mosquitto*, void* self, int mid, int reason, const mosquitto_property* props) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    publisher->m_packetSeen = true;
    if (publisher->m_unacknowledged > 0)
        --publisher->m_unacknowledged;
    ++publisher->m_acknowledged;
    const auto topic = publisher->m_topicOf.find(mid);
    const bool refused = reason >= 0x80;
    if (refused && topic != publisher->m_topicOf.end()) {
        std::string what = reason == MQTT_RC_NOT_AUTHORIZED ? "not authorised to publish " + topic->second
                                                             : "refused to take " + topic->second + ": " +
                                                                   mosquitto_reason_string(reason);
        publisher->SayRefused(topic->second, what + BrokerReasonText(props));
    }
    if (topic != publisher->m_topicOf.end())
        publisher->m_topicOf.erase(topic);
    if (publisher->m_inFlight.erase(mid) > 0) {
        {
            const std::lock_guard lock(publisher->m_mutex);
            ++(refused ? publisher->m_refused : publisher->m_delivered);
        }
        publisher->m_deliveredChanged.notify_all();
    }
}

void MqttPublisher::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    publisher->m_packetSeen = true;
    if (!publisher->m_options.onMessage || message->topic == nullptr)
        return;
    MqttIncoming incoming;
    incoming.topic = message->topic;
    incoming.size = static_cast<size_t>(std::max(message->payloadlen, 0));
    incoming.retained = message->retain;
    const size_t limit = publisher->m_options.incomingLimit;
    incoming.refused = limit > 0 && incoming.size > limit;
    if (!incoming.refused)
        incoming.payload.assign(static_cast<const char*>(message->payload), incoming.size);
    publisher->m_options.onMessage(incoming);
}

void MqttPublisher::OnSubscribe(struct mosquitto*, void* self, int mid, int count, const int* granted,
                                const mosquitto_property* props) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    publisher->m_packetSeen = true;
    const auto filter = publisher->m_subscribing.find(mid);
    if (filter == publisher->m_subscribing.end())
        return;
    // One filter per SUBSCRIBE: its one granted QoS, or a refusal (0x80 and above, in 3.1.1 too,
    // where 0x80 is all the broker says).
    if (count >= 1 && granted[0] >= 0x80) {
        std::string what = granted[0] == MQTT_RC_NOT_AUTHORIZED
                               ? "not authorised to subscribe to " + filter->second
                           : granted[0] == 0x80 && !publisher->Speaks5()
                               ? "refused the subscription to " + filter->second
                               : "refused the subscription to " + filter->second + ": " +
                                     mosquitto_reason_string(granted[0]);
        publisher->SayRefused("subscribe " + filter->second, what + BrokerReasonText(props));
    }
    publisher->m_subscribing.erase(filter);
}

void MqttPublisher::OnDisconnect(struct mosquitto*, void* self, int reason, const mosquitto_property*) {
    static_cast<MqttPublisher*>(self)->m_brokerReason = reason;
}

void MqttPublisher::SayRefused(const std::string& topic, const std::string& what) {
    if (m_refusedTopics.insert(topic).second && m_report)
        m_report("MQTT broker " + m_broker + ": " + what);
}

void MqttPublisher::UseProtocol(int version, Clock::time_point next) {
    m_socketOpen = false;
    m_protocol = version;
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, m_protocol);
    m_nextAttempt = next;
}

void MqttPublisher::SayOnly311() {
    if (m_report)
        m_report("MQTT broker " + m_broker + " speaks only MQTT 3.1.1: using that (a refused publish goes unnoticed)");
}

bool MqttPublisher::Speaks5() const {
    return m_protocol == MQTT_PROTOCOL_V5;
}

std::string MqttPublisher::TlsCause() {
    TlsTrust trust;
    trust.cafile = m_options.cafile;
    trust.capath = m_options.capath;
    trust.useOsCerts = m_options.useOsCerts;
    trust.checkHost = !m_options.insecure;
    const std::string cause = TlsFailureCause(m_options.host, m_options.port, trust);
    return cause.empty() ? "a TLS error occurred (the handshake failed)" : "TLS: " + cause;
}

bool MqttPublisher::Prepare(std::string* error) {
    if (m_client != nullptr)
        return true;
    std::call_once(g_libraryReady, [] { mosquitto_lib_init(); });
    const auto fail = [&](const std::string& why) {
        *error = why;
        mosquitto_destroy(m_client); // a later Prepare starts over
        m_client = nullptr;
        return false;
    };
    m_client = mosquitto_new(m_options.clientId.empty() ? nullptr : m_options.clientId.c_str(), true, this);
    if (m_client == nullptr) {
        *error = std::string("cannot create the MQTT client: ") + std::strerror(errno);
        return false;
    }
    m_protocol = MQTT_PROTOCOL_V5;
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, m_protocol);
    mosquitto_connect_v5_callback_set(m_client, &MqttPublisher::OnConnect);
    mosquitto_publish_v5_callback_set(m_client, &MqttPublisher::OnPublish);
    mosquitto_message_callback_set(m_client, &MqttPublisher::OnMessage);
    mosquitto_subscribe_v5_callback_set(m_client, &MqttPublisher::OnSubscribe);
    mosquitto_disconnect_v5_callback_set(m_client, &MqttPublisher::OnDisconnect);

    static const char offline[] = "offline";
    int rc = mosquitto_will_set(m_client, m_options.statusTopic.c_str(), sizeof offline - 1, offline, 1, true);
    if (rc != MOSQ_ERR_SUCCESS)
        return fail("MQTT last will on " + m_options.statusTopic + ": " + ErrorText(rc));
    if (!m_options.username.empty()) {
        rc = mosquitto_username_pw_set(m_client, m_options.username.c_str(),
                                       m_options.password.empty() ? nullptr : m_options.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS)
            return fail("MQTT username: " + ErrorText(rc));
    }
    const bool tls = !m_options.cafile.empty() || !m_options.capath.empty() || m_options.useOsCerts;
    if (!tls && (!m_options.certfile.empty() || !m_options.keyfile.empty() || m_options.insecure ||
                 !m_options.tlsVersion.empty()))
        return fail("TLS options need --cafile, --capath or --tls-use-os-certs");
    if (tls) {
        if (m_options.useOsCerts)
            mosquitto_int_option(m_client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (!m_options.cafile.empty() || !m_options.capath.empty()) {
            rc = mosquitto_tls_set(m_client, m_options.cafile.empty() ? nullptr : m_options.cafile.c_str(),
                                   m_options.capath.empty() ? nullptr : m_options.capath.c_str(),
                                   m_options.certfile.empty() ? nullptr : m_options.certfile.c_str(),
                                   m_options.keyfile.empty() ? nullptr : m_options.keyfile.c_str(), nullptr);
            if (rc != MOSQ_ERR_SUCCESS)
                return fail("TLS files: " + ErrorText(rc) + " (check --cafile, --capath, --cert and --key)");
        }
        rc = mosquitto_tls_opts_set(m_client, 1, m_options.tlsVersion.empty() ? nullptr : m_options.tlsVersion.c_str(),
                                    nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return fail("TLS version '" + m_options.tlsVersion + "': " + ErrorText(rc));
        if (m_options.insecure)
            mosquitto_tls_insecure_set(m_client, true);
    }

    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        return fail(std::string("eventfd: ") + std::strerror(errno));
    return true;
}

bool MqttPublisher::Start(std::string* error) {
    if (!Prepare(error))
        return false;
    if (!m_thread.joinable())
        m_thread = std::thread(&MqttPublisher::Run, this);
    return true;
}

std::vector<std::pair<std::string, std::string>> MqttPublisher::State() {
    const std::lock_guard lock(m_mutex);
    std::vector<std::pair<std::string, std::string>> state;
    for (const QueuedMessage& kept : m_state)
        state.emplace_back(kept.topic, kept.payload);
    return state;
}

void MqttPublisher::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_wakeFd, &one, sizeof one);
}

void MqttPublisher::Publish(const std::string& topic, std::string_view payload, bool retain) {
    bool wake = false;
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        if (m_options.keepState && retain) {
            if (payload.empty())
                m_state.Erase(topic); // a clear goes out once, and is not said again
            else
                m_state.Keep(topic, payload);
        }
        // A queue that was not empty is being worked through, or waits for the broker or for
        // acknowledgements, each of which wakes the thread anyway; so does the end of a gather
        // period.
        wake = m_options.gather.count() > 0 ? m_idle : m_queue.Empty();
        m_idle = false;
        ++m_accepted;
        // A message not retained is an event (a command's result): each one is told, none takes
        // another's place.
        bool replacedCounted = false;
        bool replaced = false;
        if (!retain)
            m_queue.PutEvent(topic, payload, true);
        else
            replaced = m_queue.Put(topic, payload, retain, true, &replacedCounted);
        if (replaced) {
            if (replacedCounted) {
                ++m_replaced;
                ++m_replacedAway;
            }
        } else if (m_queue.Size() > kQueueLimit) {
            QueuedMessage dropped;
            m_queue.TakeFront(&dropped);
            if (dropped.counted)
                ++m_dropped;
        }
    }
    if (wake)
        Wake();
}

void MqttPublisher::QueueState() {
    for (const QueuedMessage& kept : m_state) {
        if (!m_queue.Contains(kept.topic)) // what waits there is the same or newer
            m_queue.Put(kept.topic, kept.payload, true, false);
    }
}

void MqttPublisher::RepublishState() {
    if (!m_options.keepState)
        return;
    bool wake = false;
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        QueueState();
        wake = m_idle || m_options.gather.count() == 0;
        m_idle = false;
    }
    if (wake)
        Wake();
}

bool MqttPublisher::Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    m_deliveredChanged.wait_for(lock, timeout, [this] {
        return m_delivered.load() + m_replaced.load() + m_dropped.load() + m_refused.load() >= m_accepted.load();
    });
    return m_delivered.load() >= m_accepted.load();
}

void MqttPublisher::Stop(std::chrono::milliseconds grace) {
    if (!m_thread.joinable())
        return;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            m_stopping = true;
            m_stopDeadline = std::chrono::steady_clock::now() + grace;
            // Whoever watches the status learns first that what follows is the last of it.
            m_queue.Erase(m_options.statusTopic);
            m_queue.PutFront({m_options.statusTopic, "offline", true, false});
        }
    }
    Wake();
    m_thread.join();
}

MqttPublisher::Round MqttPublisher::BeginRound() {
    Round round;
    const std::lock_guard lock(m_mutex);
    round.stopping = m_stopping;
    round.stopDeadline = m_stopDeadline;
    round.queueEmpty = m_queue.Empty();
    // Messages went out lately: more are likely on their way, and the broker's acknowledgements
    // too; both are taken at the end of the period.
    round.gathering = m_options.gather.count() > 0 && m_connected && m_quietRounds < kQuietRoundsBeforeIdle;
    m_idle = !round.gathering && round.queueEmpty;
    return round;
}

void MqttPublisher::Attempt(Clock::time_point now) {
    const int rc = m_attempted ? mosquitto_reconnect_async(m_client)
                               : mosquitto_connect_async(m_client, m_options.host.c_str(), m_options.port,
                                                         m_options.keepalive);
    m_attempted = true;
    if (rc != MOSQ_ERR_SUCCESS) {
        Lose(rc == MOSQ_ERR_TLS ? TlsCause() : ErrorText(rc), now);
        return;
    }
    m_socketOpen = true;
    m_connackCode = -1;
    m_connectDeadline = now + kConnectLimit;
    // A small receive buffer keeps one read of a flooding broker small too.
    const int buffer = 64 * 1024;
    setsockopt(mosquitto_socket(m_client), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    m_packetSeen = false;
    m_unfinishedBytes = 0;
}

short MqttPublisher::Wait(const Round& round, Clock::time_point now) {
    const int sock = m_socketOpen ? mosquitto_socket(m_client) : -1;
    pollfd watch[2] = {{m_wakeFd, POLLIN, 0}, {sock, 0, 0}};
    if (sock >= 0)
        watch[1].events =
            static_cast<short>((round.gathering ? 0 : POLLIN) | (mosquitto_want_write(m_client) ? POLLOUT : 0));
    int timeout = Millis(round.gathering ? m_options.gather : kIdleWake);
    if (!m_socketOpen && !round.stopping)
        timeout = std::min(timeout, Millis(m_nextAttempt - now));
    if (round.stopping)
        timeout = std::min(timeout, Millis(round.stopDeadline - now));
    poll(watch, sock >= 0 ? 2 : 1, timeout);
    if ((watch[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(m_wakeFd, &count, sizeof count);
    }
    return watch[1].revents;
}

int MqttPublisher::ReadBroker(const Round& round, short revents, bool* flooded) {
    // libmosquitto reads only about as many packets per call as it has messages in flight, one
    // when it has none: what the broker sent is read until the socket is empty (within a bound),
    // or a round would take one of many waiting messages and the rest lag behind. The bytes
    // waiting before each call count toward a packet still not whole after it; past
    // kIncomingLimit of them the packet ends the connection.
    // What poll saw (an end of the stream included, which leaves no byte waiting) is read at least
    // once; a timed round does not poll for input, and reads only what waits.
    const bool readable = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    int rc = MOSQ_ERR_SUCCESS;
    if (!round.gathering && !readable)
        return rc;
    for (int call = 0; call < kReadCallsPerRound; ++call) {
        const int sock = mosquitto_socket(m_client);
        int pending = 0;
        if (sock < 0 || ioctl(sock, FIONREAD, &pending) != 0)
            break;
        if (pending <= 0 && !(call == 0 && readable))
            break;
        rc = mosquitto_loop_read(m_client, 1);
        if (rc != MOSQ_ERR_SUCCESS)
            break;
        if (std::exchange(m_packetSeen, false)) {
            m_unfinishedBytes = 0;
        } else if ((m_unfinishedBytes += static_cast<uint64_t>(std::max(pending, 0))) > kIncomingLimit) {
            *flooded = true;
            break;
        }
    }
    return rc;
}

void MqttPublisher::Serve(const Round& round, short revents, Clock::time_point now) {
    bool flooded = false;
    int rc = ReadBroker(round, revents, &flooded);
    const bool writable = (revents & POLLOUT) != 0 || (round.gathering && mosquitto_want_write(m_client));
    if (rc == MOSQ_ERR_SUCCESS && !flooded && writable && mosquitto_socket(m_client) >= 0)
        rc = mosquitto_loop_write(m_client, 1);
    if (rc == MOSQ_ERR_SUCCESS && !flooded && mosquitto_socket(m_client) >= 0)
        rc = mosquitto_loop_misc(m_client);
    if (m_connackCode >= 0 && Speaks5())
        m_spoke5 = true;
    if (m_connackCode >= 0 && m_trying311) {
        m_trying311 = false; // it answered in 3.1.1 what it did not answer in 5
        SayOnly311();
    }
    if (m_connackCode > 0 && Speaks5() &&
        (m_connackCode == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || m_connackCode == CONNACK_REFUSED_PROTOCOL_VERSION)) {
        // A 3.1.1 broker: the same again at once in its version, and from now on.
        mosquitto_disconnect(m_client);
        UseProtocol(MQTT_PROTOCOL_V311, now);
        SayOnly311();
    } else if (m_connackCode > 0) {
        Lose(std::string("refused: ") +
                 (Speaks5() ? mosquitto_reason_string(m_connackCode) : mosquitto_connack_string(m_connackCode)),
             now);
        mosquitto_disconnect(m_client);
    } else if (flooded) {
        mosquitto_disconnect(m_client);
        Lose("the broker sent a packet larger than " + std::to_string(kIncomingLimit / 1024) + " kB; disconnected",
             now);
    } else if (rc == MOSQ_ERR_TLS) {
        Lose(TlsCause(), now);
    } else if (m_brokerReason == MQTT_RC_SESSION_TAKEN_OVER) {
        Lose(m_options.clientId.empty() ? std::string("another client took over this session")
                                        : "another client connects as " + m_options.clientId + ": two gateways with one name?",
             now);
        m_brokerReason = 0;
    } else if ((rc != MOSQ_ERR_SUCCESS || mosquitto_socket(m_client) < 0) && m_connackCode < 0 && Speaks5() &&
               !m_spoke5) {
        // Some 3.1.1 brokers close a connection of version 5 without a word: tried again at
        // once in 3.1.1, kept if the broker answers that.
        mosquitto_disconnect(m_client);
        UseProtocol(MQTT_PROTOCOL_V311, now);
        m_trying311 = true;
    } else if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(m_client) < 0) {
        if (std::exchange(m_trying311, false) && m_connackCode < 0)
            UseProtocol(MQTT_PROTOCOL_V5, now + m_retry); // not the version, then: the broker is away
        Lose(rc != MOSQ_ERR_SUCCESS ? ErrorText(rc) : "closed by the broker", now);
    } else if (!m_connected && now >= m_connectDeadline) {
        mosquitto_disconnect(m_client);
        Lose("no answer to the connection", now);
    } else if (m_connected && !m_wasConnected) {
        Back(now);
    }
}

void MqttPublisher::Lose(const std::string& why, Clock::time_point now) {
    Clock::duration pause = m_retry;
    std::string retrying = "; retrying";
    if (m_wasConnected && now - m_connectedAt >= kSteady) {
        m_unsteadyRetry = {};
        m_retry = kFirstRetry;
        pause = m_retry;
    } else if (m_wasConnected) {
        m_unsteadyRetry = m_unsteadyRetry == Clock::duration{}
                              ? Clock::duration{kFirstUnsteadyRetry}
                              : std::min<Clock::duration>(m_unsteadyRetry * 2, kLongestUnsteadyRetry);
        pause = m_unsteadyRetry;
        retrying += " in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) +
                    " s (connections keep failing soon after they succeed)";
    }
    Report((m_wasConnected ? "MQTT connection to " : "MQTT broker ") + m_broker +
           (m_wasConnected ? " lost: " : ": ") + why + retrying);
    m_connected = false;
    m_wasConnected = false;
    if (!m_awaySince) {
        m_awaySince = now;
        const std::lock_guard lock(m_mutex);
        m_replacedAway = 0;
    }
    m_socketOpen = false;
    // Messages libmosquitto still holds are resent by it after the reconnect, or dropped.
    m_unacknowledged = 0;
    m_nextAttempt = now + pause;
    m_retry = std::min<Clock::duration>(m_retry * 2, kLongestRetry);
}

void MqttPublisher::Back(Clock::time_point now) {
    m_wasConnected = true;
    m_connectedAt = now; // the pause before the next attempt depends on how long this one lasts
    uint64_t replaced = 0;
    {
        const std::lock_guard lock(m_mutex);
        replaced = std::exchange(m_replacedAway, 0);
    }
    std::string line = "MQTT connected to " + m_broker;
    if (m_awaySince) {
        char away[32];
        std::snprintf(away, sizeof away, "%.1f", std::chrono::duration<double>(now - *m_awaySince).count());
        line += std::string(" after ") + away + " s away; " + std::to_string(replaced) +
                " queued message(s) replaced meanwhile by newer ones on the same topic";
    }
    m_awaySince.reset();
    Report(line);
}

void MqttPublisher::SendQueued() {
    while (m_connected && m_unacknowledged < kUnacknowledgedLimit) {
        QueuedMessage message;
        {
            const std::lock_guard lock(m_mutex);
            if (m_queue.Empty())
                break;
            m_queue.TakeFront(&message);
        }
        int mid = 0;
        const int rc = mosquitto_publish(m_client, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                         message.payload.data(), 1, message.retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            bool superseded = false;
            {
                const std::lock_guard lock(m_mutex);
                // Kept for after the reconnect, unless a newer one on its topic came meanwhile.
                const bool counted = message.counted;
                superseded = !m_queue.PutFront(std::move(message)) && counted;
                if (superseded) {
                    ++m_replaced;
                    ++m_replacedAway;
                }
            }
            if (superseded)
                m_deliveredChanged.notify_all();
            break;
        }
        if (message.counted)
            m_inFlight.insert(mid);
        m_topicOf[mid] = message.topic;
        ++m_unacknowledged;
        m_quietRounds = 0;
    }
}

void MqttPublisher::Run() {
    pthread_setname_np(pthread_self(), "mqtt");
    m_retry = kFirstRetry;
    m_nextAttempt = Clock::now();
    m_quietRounds = kQuietRoundsBeforeIdle; // idle until something goes out
    for (;;) {
        auto now = Clock::now();
        const Round round = BeginRound();
        if (round.stopping && (!m_connected || now >= round.stopDeadline || (round.queueEmpty && m_unacknowledged == 0)))
            break;
        if (!m_socketOpen && !round.stopping && now >= m_nextAttempt)
            Attempt(now);
        const short revents = Wait(round, now);
        now = Clock::now();
        if (m_socketOpen)
            Serve(round, revents, now);
        if (m_quietRounds < kQuietRoundsBeforeIdle)
            ++m_quietRounds;
        SendQueued();
    }
    if (m_socketOpen) {
        mosquitto_disconnect(m_client);
        m_connected = false;
    }
}
