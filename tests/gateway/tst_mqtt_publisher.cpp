// SPDX-License-Identifier: GPL-3.0-or-later
// The publishing library against a real mosquitto on loopback: what a broker that went away, or
// came back empty, gets from it; what it tells of incoming messages; the order at a clean stop.
#include <QtTest>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "latest_per_topic.h"
#include "mqtt_publisher.h"
#include "mqtt_rig.h"
#include "reading_payload.h"

using namespace std::chrono_literals;

namespace {

// The publisher's report lines, waited for as they come.
class Reports {
public:
    std::function<void(const std::string&)> Sink() {
        return [this](const std::string& line) {
            {
                const std::lock_guard lock(m_mutex);
                m_lines.push_back(line);
            }
            m_changed.notify_all();
        };
    }
    // The first line containing text, or empty after the wait.
    std::string WaitFor(const std::string& text) {
        std::unique_lock lock(m_mutex);
        std::string found;
        m_changed.wait_for(lock, kArrival, [&] {
            for (const std::string& line : m_lines)
                if (line.find(text) != std::string::npos)
                    return found = line, true;
            return false;
        });
        return found;
    }
    std::string All() {
        const std::lock_guard lock(m_mutex);
        std::string all;
        for (const std::string& line : m_lines)
            all += line + "\n";
        return all;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

MqttOptions Options(const TestBroker& broker, const std::string& status) {
    MqttOptions o;
    o.host = "127.0.0.1";
    o.port = broker.Port();
    o.statusTopic = status;
    return o;
}

// Topics and payloads of the messages that matched, in arrival order.
std::vector<MqttMessage> Matching(TestSubscriber& subscriber, const std::string& prefix) {
    std::vector<MqttMessage> found;
    for (MqttMessage& m : subscriber.Messages())
        if (m.topic.rfind(prefix, 0) == 0)
            found.push_back(std::move(m));
    return found;
}

} // namespace

class TestMqttPublisher : public QObject {
    Q_OBJECT

private slots:
    void latestPerTopic_data();
    void latestPerTopic();
    void readingPayload_data();
    void readingPayload();
    void outageKeepsLatestOfEachTopic();
    void restartedBrokerGetsStateAgain_data();
    void restartedBrokerGetsStateAgain();
    void republishOnDemand();
    void incomingMessages_data();
    void incomingMessages();
    void offlineGoesOutFirstAtStop();
    void refusalsSaidOncePerTopic();
    void misbehavingBrokerBackedOff();
    void eventsAreEachTold();
};

// Operations, one letter each: "p TOPIC=PAYLOAD" puts, "k TOPIC=PAYLOAD" keeps a copy,
// "f TOPIC=PAYLOAD" puts at the front, "v TOPIC=PAYLOAD" puts an event,
// "t" takes the front, "e TOPIC" erases. Expected: what is held, in order, as "topic=payload".
void TestMqttPublisher::latestPerTopic_data() {
    QTest::addColumn<QStringList>("operations");
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<int>("replacedCount");
    QTest::newRow("a newer message keeps the older one's place")
        << QStringList{"p a=1", "p b=1", "p a=2", "p c=1", "p a=3"} << QStringList{"a=3", "b=1", "c=1"} << 2;
    QTest::newRow("taken, the topic starts afresh at the back")
        << QStringList{"p a=1", "p b=1", "t", "p a=2"} << QStringList{"b=1", "a=2"} << 0;
    QTest::newRow("given back ahead of the others")
        << QStringList{"p a=1", "p b=1", "t", "f a=1"} << QStringList{"a=1", "b=1"} << 0;
    QTest::newRow("given back loses to a newer one on its topic")
        << QStringList{"p a=1", "p b=1", "t", "p a=2", "f a=1"} << QStringList{"b=1", "a=2"} << 0;
    QTest::newRow("a kept copy takes the held one's place too")
        << QStringList{"p a=1", "p b=1", "k a=2", "k c=1"} << QStringList{"a=2", "b=1", "c=1"} << 0;
    QTest::newRow("the room of a message taken serves another topic")
        << QStringList{"p a=a-longer-payload-than-fits-in-place", "p bb=1", "t", "p c=2", "p c=3", "t", "p a=4"}
        << QStringList{"c=3", "a=4"} << 1;
    QTest::newRow("an event neither replaces nor is replaced")
        << QStringList{"p r=1", "v r=2", "v r=3", "p r=4", "t", "p r=5"} << QStringList{"r=2", "r=3", "r=5"} << 1;
    QTest::newRow("erased from the middle, the rest still found")
        << QStringList{"p a=1", "p b=1", "p c=1", "e b", "p c=2", "p b=3"} << QStringList{"a=1", "c=2", "b=3"} << 1;
}

void TestMqttPublisher::latestPerTopic() {
    QFETCH(QStringList, operations);
    QFETCH(QStringList, held);
    QFETCH(int, replacedCount);
    LatestPerTopic table;
    QueuedMessage taken; // one message throughout, as the publisher keeps it: its room goes round
    int replaced = 0;
    for (const QString& op : operations) {
        const QString arg = op.mid(2);
        const std::string topic = arg.section('=', 0, 0).toStdString();
        const std::string payload = arg.section('=', 1).toStdString();
        if (op[0] == 'p')
            replaced += table.Put(topic, payload, true, true) ? 1 : 0;
        else if (op[0] == 'k')
            table.Keep(topic, payload);
        else if (op[0] == 'v')
            table.PutEvent(topic, payload, true);
        else if (op[0] == 'f')
            table.PutFront({topic, payload, true, true});
        else if (op[0] == 't')
            table.TakeFront(&taken);
        else
            QVERIFY(table.Erase(topic));
    }
    QStringList got;
    for (const QueuedMessage& m : table)
        got << QString::fromStdString(m.topic + "=" + m.payload);
    QCOMPARE(got, held);
    QCOMPARE(replaced, replacedCount);
    // Every topic held is found by its name; taking gives them in order and empties the index too.
    for (const QueuedMessage& m : table)
        QVERIFY(m.event || table.Contains(m.topic));
    QStringList took;
    while (!table.Empty()) {
        table.TakeFront(&taken);
        took << QString::fromStdString(taken.topic + "=" + taken.payload);
    }
    QCOMPARE(took, held);
    for (const QString& h : held)
        QVERIFY(!table.Contains(h.section('=', 0, 0).toStdString()));
}

// A long outage at full rate: each topic's latest reading arrives, none older, the state that was
// published once (availability) is still there, and the reconnection says what was replaced.
// A poller's writer makes the same text as the JSON library: the value as the shortest number
// that reads back as raw / 10^decimals, the time escaped where it needs it.
void TestMqttPublisher::readingPayload_data() {
    QTest::addColumn<int>("raw");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("payload");
    const QString t = QStringLiteral("2027-01-05T03:04:05.678+01:00");
    const QString tail = QStringLiteral(",\"time\":\"%1\"}").arg(t);
    QTest::newRow("whole") << 253 << 0 << t << "{\"value\":253,\"decimals\":0" + tail;
    QTest::newRow("negative, one decimal") << -123 << 1 << t << "{\"value\":-12.3,\"decimals\":1" + tail;
    QTest::newRow("below one, negative") << -5 << 2 << t << "{\"value\":-0.05,\"decimals\":2" + tail;
    QTest::newRow("trailing zeros dropped, one kept") << 2000 << 3 << t << "{\"value\":2.0,\"decimals\":3" + tail;
    QTest::newRow("zero with decimals") << 0 << 1 << t << "{\"value\":0.0,\"decimals\":1" + tail;
    QTest::newRow("the smallest without an exponent") << 1 << 4 << t << "{\"value\":0.0001,\"decimals\":4" + tail;
    QTest::newRow("small enough for an exponent") << 12 << 6 << t << "{\"value\":1.2e-05,\"decimals\":6" + tail;
    QTest::newRow("nine decimals") << -1999 << 9 << t << "{\"value\":-1.999e-06,\"decimals\":9" + tail;
    QTest::newRow("a time that needs escaping") << 1 << 0 << "a\"b\\c\n"
                                                << R"({"value":1,"decimals":0,"time":"a\"b\\c\n"})";
}

void TestMqttPublisher::readingPayload() {
    QFETCH(int, raw);
    QFETCH(int, decimals);
    QFETCH(QString, time);
    QFETCH(QString, payload);
    ReadingPayloadWriter writer;
    const std::string stamp = time.toStdString();
    (void)writer.Write(9999, 1, "a longer text before, whose room the next one takes over"); // no rest of it stays
    QCOMPARE(QString::fromStdString(std::string(writer.Write(raw, decimals, stamp))), payload);
    QCOMPARE(QString::fromStdString(ReadingPayload(raw, decimals, stamp)), payload);
}

void TestMqttPublisher::outageKeepsLatestOfEachTopic() {
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    Reports reports;
    MqttPublisher publisher(Options(broker, "out/status"), reports.Sink());
    std::string error;
    QVERIFY2(publisher.Start(&error), error.c_str());
    QTRY_VERIFY_WITH_TIMEOUT(publisher.Connected(), 20000);

    broker.Stop();
    QTRY_VERIFY_WITH_TIMEOUT(!publisher.Connected(), 20000);
    constexpr int kTopics = 40;
    constexpr int kRounds = 2500; // more messages than the old queue held, so it dropped the oldest
    publisher.Publish("out/availability", "online");
    for (int round = 0; round < kRounds; ++round)
        for (int t = 0; t < kTopics; ++t)
            publisher.Publish("out/" + std::to_string(t) + "/pv", std::to_string(round));
    const uint64_t replaced = uint64_t{kTopics} * (kRounds - 1);
    QCOMPARE(publisher.Replaced(), replaced);
    QCOMPARE(publisher.Dropped(), uint64_t{0});

    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    const std::string line = reports.WaitFor(" s away; ");
    QVERIFY2(line.find(std::to_string(replaced) + " queued message(s) replaced") != std::string::npos,
             reports.All().c_str());
    // Everything taken is accounted for: the replaced ones as never delivered.
    QVERIFY(!publisher.Flush(20s));
    QCOMPARE(publisher.Delivered(), publisher.Accepted() - replaced);

    TestSubscriber newcomer(broker.Port(), "out/#");
    QVERIFY(newcomer.IsConnected());
    const std::string last = std::to_string(kRounds - 1);
    for (int t = 0; t < kTopics; ++t)
        QVERIFY(newcomer.WaitFor(TopicSays("out/" + std::to_string(t) + "/pv", last), kArrival));
    QVERIFY(newcomer.WaitFor(TopicSays("out/availability", "online"), kArrival));
    for (const MqttMessage& m : Matching(newcomer, "out/"))
        QVERIFY2(m.topic.find("/pv") == std::string::npos || m.payload == last, (m.topic + " " + m.payload).c_str());
}

void TestMqttPublisher::restartedBrokerGetsStateAgain_data() {
    QTest::addColumn<bool>("keepState");
    QTest::newRow("state kept: everything owned comes back") << true;
    QTest::newRow("no state kept: only the status comes back") << false;
}

// A broker restarted without persistence has forgotten every retained message. With keepState a
// newcomer sees every topic the program owns again, with its latest payload; a topic the program
// cleared stays cleared, and an event (not retained) is not said again.
void TestMqttPublisher::restartedBrokerGetsStateAgain() {
    QFETCH(bool, keepState);
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    MqttOptions o = Options(broker, "own/status");
    o.keepState = keepState;
    MqttPublisher publisher(o);
    std::string error;
    QVERIFY2(publisher.Start(&error), error.c_str());
    const std::map<std::string, std::string> owned{{"own/config/1", R"({"name":"pv"})"},
                                                   {"own/1/availability", "online"},
                                                   {"own/1/pv", "21.7"}};
    publisher.Publish("own/config/2", R"({"name":"gone"})");
    publisher.Publish("own/1/pv", "20.0");
    QVERIFY(publisher.Flush(20s)); // sent, so not replaced by what follows
    for (const auto& [topic, payload] : owned)
        publisher.Publish(topic, payload);
    publisher.Publish("own/config/2", ""); // the entity left: cleared once, then not said again
    publisher.Publish("own/1/sv/result", "done", false);
    QVERIFY(publisher.Flush(20s));

    broker.Stop();
    QTRY_VERIFY_WITH_TIMEOUT(!publisher.Connected(), 20000);
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    QTRY_VERIFY_WITH_TIMEOUT(publisher.Connected(), 20000);

    TestSubscriber newcomer(broker.Port(), "own/#");
    QVERIFY(newcomer.IsConnected());
    QVERIFY(newcomer.WaitFor(TopicSays("own/status", "online"), kArrival));
    // Anything republished at the connection was queued before this: it has arrived when this has.
    publisher.Publish("own/end", "end", false);
    QVERIFY(newcomer.WaitFor(Topic("own/end"), kArrival));
    std::map<std::string, std::string> seen;
    for (const MqttMessage& m : Matching(newcomer, "own/"))
        seen[m.topic] = m.payload;
    QVERIFY2(!seen.count("own/config/2"), "a cleared topic was published again");
    QVERIFY2(!seen.count("own/1/sv/result"), "an event was published again");
    for (const auto& [topic, payload] : owned) {
        if (keepState)
            QCOMPARE(seen[topic], payload);
        else
            QVERIFY2(!seen.count(topic), topic.c_str());
    }
}

// Home Assistant coming back online is answered with RepublishState: a topic whose retained
// message is gone from the broker (here cleared by someone else) has the program's message again.
void TestMqttPublisher::republishOnDemand() {
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    MqttOptions o = Options(broker, "rep/status");
    o.keepState = true;
    MqttPublisher owner(o);
    MqttPublisher other(Options(broker, "rep/other"));
    std::string error;
    QVERIFY2(owner.Start(&error), error.c_str());
    QVERIFY2(other.Start(&error), error.c_str());
    owner.Publish("rep/config", "cfg");
    owner.Publish("rep/pv", "1.5");
    QVERIFY(owner.Flush(20s));
    other.Publish("rep/config", ""); // the broker forgets it
    QVERIFY(other.Flush(20s));

    owner.RepublishState();
    TestSubscriber newcomer(broker.Port(), "rep/#");
    QVERIFY(newcomer.IsConnected());
    QVERIFY(newcomer.WaitFor(TopicSays("rep/config", "cfg"), kArrival));
    QVERIFY(newcomer.WaitFor(TopicSays("rep/pv", "1.5"), kArrival));
}

void TestMqttPublisher::incomingMessages_data() {
    QTest::addColumn<bool>("retainedBefore"); // published retained before the subscriber connected
    QTest::addColumn<bool>("retainedLive");   // published retained while it is subscribed
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("refused");
    QTest::newRow("fresh, small") << false << false << 10 << false;
    QTest::newRow("kept by the broker from before") << true << false << 10 << false;
    // A 3.1.1 broker clears the flag for a subscriber already there: it would pass for fresh.
    QTest::newRow("retained while subscribed") << false << true << 10 << false;
    QTest::newRow("at the bound") << false << false << 64 << false;
    QTest::newRow("over the bound") << false << false << 65 << true;
    QTest::newRow("over the bound and retained") << true << false << 100000 << true;
}

void TestMqttPublisher::incomingMessages() {
    QFETCH(bool, retainedBefore);
    QFETCH(bool, retainedLive);
    QFETCH(int, size);
    QFETCH(bool, refused);
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    MqttPublisher sender(Options(broker, "in/sender"));
    std::string error;
    QVERIFY2(sender.Start(&error), error.c_str());
    const std::string payload(static_cast<size_t>(size), 'x');
    if (retainedBefore) {
        sender.Publish("in/cmd", payload, true);
        QVERIFY(sender.Flush(20s));
    }

    std::promise<MqttIncoming> heard;
    MqttOptions o = Options(broker, "in/status");
    o.subscriptions = {"in/cmd"};
    o.incomingLimit = 64;
    o.onMessage = [&heard, once = std::make_shared<std::once_flag>()](const MqttIncoming& m) {
        std::call_once(*once, [&] { heard.set_value(m); });
    };
    TestSubscriber watcher(broker.Port(), "in/status");
    QVERIFY(watcher.IsConnected());
    MqttPublisher receiver(o);
    QVERIFY2(receiver.Start(&error), error.c_str());
    // Its subscription went to the broker before its "online".
    QVERIFY(watcher.WaitFor(TopicSays("in/status", "online"), kArrival));
    if (!retainedBefore)
        sender.Publish("in/cmd", payload, retainedLive);

    auto future = heard.get_future();
    QVERIFY(future.wait_for(kArrival) == std::future_status::ready);
    const MqttIncoming m = future.get();
    QCOMPARE(m.topic, std::string("in/cmd"));
    QCOMPARE(m.retained, retainedBefore || retainedLive);
    QCOMPARE(m.size, static_cast<size_t>(size));
    QCOMPARE(m.refused, refused);
    QCOMPARE(m.payload, refused ? std::string() : payload);
}

// At a clean stop "offline" reaches the broker before anything still queued. The publishing
// thread is held in the message callback while the queue fills and Stop is called.
void TestMqttPublisher::offlineGoesOutFirstAtStop() {
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    MqttOptions o = Options(broker, "stop/status");
    o.subscriptions = {"stop/hold"};
    o.onMessage = [&entered, released](const MqttIncoming&) {
        entered.set_value();
        released.wait();
    };
    TestSubscriber subscriber(broker.Port(), "stop/#");
    QVERIFY(subscriber.IsConnected());
    MqttPublisher publisher(o);
    MqttPublisher holder(Options(broker, "holder/status"));
    std::string error;
    QVERIFY2(publisher.Start(&error), error.c_str());
    QVERIFY2(holder.Start(&error), error.c_str());
    QVERIFY(subscriber.WaitFor(TopicSays("stop/status", "online"), kArrival));
    holder.Publish("stop/hold", "", false);
    QVERIFY(entered.get_future().wait_for(kArrival) == std::future_status::ready);

    constexpr int kQueued = 300;
    for (int i = 0; i < kQueued; ++i)
        publisher.Publish("stop/" + std::to_string(i), "v");
    auto stopped = std::async(std::launch::async, [&publisher] { publisher.Stop(20s); });
    // Stop has queued "offline" once Publish no longer takes anything.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const uint64_t before = publisher.Accepted();
            publisher.Publish("stop/probe", "p");
            return publisher.Accepted() == before;
        }(),
        20000);
    release.set_value();
    stopped.wait();

    QVERIFY(subscriber.WaitFor(Topic("stop/" + std::to_string(kQueued - 1)), kArrival));
    // A probe taken before the stop went out last: the broker may hand it on after the rest.
    const bool probeTaken = publisher.Accepted() > uint64_t{kQueued};
    if (probeTaken)
        QVERIFY(subscriber.WaitFor(Topic("stop/probe"), kArrival));
    std::vector<std::string> order;
    for (const MqttMessage& m : Matching(subscriber, "stop/"))
        if (m.topic != "stop/hold" && !(m.topic == "stop/status" && m.payload == "online"))
            order.push_back(m.topic == "stop/status" ? "offline" : m.topic);
    QVERIFY(!order.empty());
    QCOMPARE(order.front(), std::string("offline"));
    QCOMPARE(order.size(), static_cast<size_t>(kQueued + 1 + (probeTaken ? 1 : 0)));
}

// A broker whose access control allows only orvelseries/#: each refused topic is said once with
// the broker's reason, however often it is published, and counted as refused, never as
// delivered; what is allowed goes on as before. (mosquitto grants every subscription and applies
// its access control when it delivers, so no subscription is refused here.)
void TestMqttPublisher::refusalsSaidOncePerTopic() {
    TestBroker probe; // for its directory
    const QString access = AccessControl(probe.Dir(), "gw", "s3cret", "topic readwrite orvelseries/#\n");
    QVERIFY(!access.isEmpty());
    TestBroker broker(access);
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));

    Reports reports;
    MqttOptions o = Options(broker, "orvelseries/g/status");
    o.username = "gw";
    o.password = "s3cret";
    o.subscriptions = {"orvelseries/g/+/sv/set", "homeassistant/status"};
    o.onMessage = [](const MqttIncoming&) {};
    MqttPublisher publisher(o, reports.Sink());
    std::string error;
    QVERIFY2(publisher.Start(&error), error.c_str());
    const std::string denied = "homeassistant/sensor/g/line_01_pv/config";
    publisher.Publish(denied, "{}");
    publisher.Publish("orvelseries/g/line/01/pv", "20.5");
    QVERIFY(!publisher.Flush(20s));
    publisher.Publish(denied, "{\"again\": 1}");
    QVERIFY(!publisher.Flush(20s));
    QCOMPARE(publisher.Refused(), uint64_t{2});
    QCOMPARE(publisher.Delivered(), uint64_t{1});

    const std::string said = reports.WaitFor("not authorised to publish " + denied);
    QVERIFY2(!said.empty(), reports.All().c_str());
    QVERIFY2(said.find(broker.Address().toStdString()) != std::string::npos, said.c_str());
    const std::string all = reports.All();
    QCOMPARE(QString::fromStdString(all).count(QString::fromStdString(denied)), 1);
    QVERIFY2(all.find("subscri") == std::string::npos, all.c_str());
    QVERIFY2(all.find("3.1.1") == std::string::npos, all.c_str());
}

// A broker that takes every connection and then misbehaves (an oversized packet) was reconnected
// several times a second for ever: the pause doubles while connections keep ending at once, and
// a stop is not held up by it.
void TestMqttPublisher::misbehavingBrokerBackedOff() {
    FloodingBroker flood;
    Reports reports;
    MqttOptions o;
    o.host = "127.0.0.1";
    o.port = flood.Port();
    o.statusTopic = "flood/status";
    MqttPublisher publisher(o, reports.Sink());
    std::string error;
    QVERIFY2(publisher.Start(&error), error.c_str());
    for (const char* pause : {"retrying in 1 s", "retrying in 2 s", "retrying in 4 s"})
        QVERIFY2(!reports.WaitFor(pause).empty(), reports.All().c_str());
    const std::string all = reports.All();
    QVERIFY2(all.find("retrying in 1 s") < all.find("retrying in 2 s"), all.c_str());
    QVERIFY2(all.find("retrying in 8 s") == std::string::npos, all.c_str());
    auto stopped = std::async(std::launch::async, [&publisher] { publisher.Stop(2s); });
    QVERIFY(stopped.wait_for(kArrival) == std::future_status::ready);
}

QTEST_GUILESS_MAIN(TestMqttPublisher)
// Two results for one controller waiting at once (a refusal, then a write done a moment later)
// both reach the broker, where two readings of one topic waiting at once come down to the later.
void TestMqttPublisher::eventsAreEachTold() {
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber subscriber(broker.Port(), "ev/#");
    QVERIFY(subscriber.IsConnected());
    MqttPublisher publisher(Options(broker, "ev/status"));
    // Before the start, so that all four wait in the queue together.
    publisher.Publish("ev/1/sv/result", "refused", false);
    publisher.Publish("ev/1/pv", "20.0");
    publisher.Publish("ev/1/sv/result", "done", false);
    publisher.Publish("ev/1/pv", "20.1");
    std::string error;
    QVERIFY2(publisher.Start(&error), error.c_str());
    QVERIFY(subscriber.WaitFor(TopicSays("ev/1/sv/result", "done"), kArrival));
    QVERIFY(subscriber.WaitFor(TopicSays("ev/1/pv", "20.1"), kArrival));
    QStringList results;
    QStringList readings;
    for (const MqttMessage& m : Matching(subscriber, "ev/1/"))
        (m.topic == "ev/1/pv" ? readings : results) << QString::fromStdString(m.payload);
    QCOMPARE(results, (QStringList{"refused", "done"}));
    QCOMPARE(readings, QStringList{"20.1"});
}

#include "tst_mqtt_publisher.moc"
