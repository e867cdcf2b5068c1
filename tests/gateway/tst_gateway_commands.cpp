// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway's commands from the broker and the readings it publishes, as a plant meets them:
// retained and malformed commands, floods of commands, payloads far too long, and steady
// controllers that should cost a few messages a minute.
#include <mosquitto.h>

#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "gateway_rig.h"

using namespace std::chrono_literals;

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A reading of one controller of bus "line", whatever the levels before the bus.
auto ReadingOf(int address, const char* leaf) {
    return [tail = QStringLiteral("/line/%1/%2").arg(address, 2, 10, QChar('0')).arg(leaf).toStdString()](
               const MqttMessage& m) { return EndsWith(m.topic, tail); };
}

// A gateway named "w" polling one simulated bus "line" into a real broker, a subscriber to all
// it publishes, and a client sending commands:
//   01  PV -12.3  SV 25.0  one decimal  writable within 0..100
//   03  PV 150    SV 200   no decimals  read only
struct CommandRig {
    CommandRig() = default;
    CommandRig(const CommandRig&) = delete;
    CommandRig& operator=(const CommandRig&) = delete;
    ~CommandRig() {
        if (gateway) {
            Signal(*gateway, SIGTERM);
            gateway->waitForFinished(10000);
        }
        if (client != nullptr) {
            mosquitto_disconnect(client);
            mosquitto_loop_stop(client, true);
            mosquitto_destroy(client);
        }
    }

    // The bus (its PV drifting toward SV when moving; paced as a 9600 bit/s line), the broker,
    // the subscriber and the sender.
    bool StartBroker(bool moving = false, bool paced = false) {
        SimOptions options;
        options.controllers = {{1, -12.3, 25.0, 1}, {3, 150, 200, 0}};
        options.pvMoves = moving;
        options.pace = paced;
        options.turnaroundMs = 3;
        bus = std::make_unique<SimServer>(options);
        if (!bus->Start(nullptr) || !broker.Start())
            return false;
        subscriber = std::make_unique<TestSubscriber>(broker.Port(), "#");
        client = mosquitto_new(nullptr, true, nullptr);
        return subscriber->IsConnected() && mosquitto_connect(client, "127.0.0.1", broker.Port(), 30) == MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(client) == MOSQ_ERR_SUCCESS;
    }
    // The gateway, with readings lines in its [gateway] table; true once both controllers'
    // decimals are known (03's SV read).
    bool StartGateway(const QTemporaryDir& dir, const QString& readings = {}) {
        const QString path = WriteFile(dir, "commands.toml",
                                       QStringLiteral("[gateway]\nname = \"w\"\n%1\n[mqtt]\nport = %2\n"
                                                      "[[bus]]\nname = \"line\"\ndevice = \"%3\"\n"
                                                      "[[bus.controller]]\naddress = 1\nallow_write = true\n"
                                                      "min = 0\nmax = 100\n[[bus.controller]]\naddress = 3\n")
                                           .arg(readings)
                                           .arg(broker.Port())
                                           .arg(QString::fromStdString(bus->DevicePath())));
        gateway = StartGateway(QStringList{"--config", path});
        if (subscriber->WaitFor(ReadingOf(3, "sv"), kArrival))
            return true;
        gateway->waitForReadyRead(1000);
        failure = QStringLiteral("gateway %1, bus answered %2, said: ")
                      .arg(gateway->state() == QProcess::Running ? "running" : "ended")
                      .arg(bus->AnswersSent()) +
                  QString::fromUtf8(gateway->readAllStandardError()) + broker.Log();
        return false;
    }
    static std::unique_ptr<QProcess> StartGateway(const QStringList& args) { return ::StartGateway(args); }

    static std::string CommandTopic(int address, const char* leaf = "sv/set") {
        return QStringLiteral("orvelseries/w/line/%1/%2").arg(address, 2, 10, QChar('0')).arg(leaf).toStdString();
    }
    bool Send(int address, const QByteArray& payload, bool retain = false, int qos = 1) const {
        return mosquitto_publish(client, nullptr, CommandTopic(address).c_str(), static_cast<int>(payload.size()),
                                 payload.constData(), qos, retain) == MOSQ_ERR_SUCCESS;
    }
    // The first result for address whose reason contains reason (empty: an ok result for value).
    bool WaitForResult(int address, const std::string& reason, nlohmann::json* result, double value = 0) {
        MqttMessage m;
        const std::string topic = CommandTopic(address, "sv/result");
        const bool found = subscriber->WaitFor(
            [&](const MqttMessage& message) {
                if (message.topic != topic)
                    return false;
                const auto json = nlohmann::json::parse(message.payload, nullptr, false);
                if (!json.is_object() || !json.contains("ok") || !json["ok"].is_boolean())
                    return false;
                if (reason.empty())
                    return json["ok"].get<bool>() && json["value"].is_number() && json["value"].get<double>() == value;
                return json.contains("reason") && json["reason"].is_string() &&
                       json["reason"].get<std::string>().find(reason) != std::string::npos;
            },
            kArrival, &m);
        if (found)
            *result = nlohmann::json::parse(m.payload);
        return found;
    }

    std::unique_ptr<SimServer> bus;
    TestBroker broker;
    std::unique_ptr<TestSubscriber> subscriber;
    std::unique_ptr<QProcess> gateway;
    struct mosquitto* client = nullptr;
    QString failure; // what the gateway and the broker said when the gateway did not start
};

} // namespace

class TestGatewayCommands : public QObject {
    Q_OBJECT

private slots:
    void readingsConfig_data();
    void readingsConfig();
    void refusals_data();
    void refusals();
    void othersCommandsNotRead();
    void retainedNotCarriedOut();
    void accepted_data();
    void accepted();
    void floodCoalesces();
    void longPayloads_data();
    void longPayloads();
    void coalescing();
    void refusalLog();
    void readingsPublished_data();
    void readingsPublished();

private:
    // Starts m_refusing unless it runs.
    bool StartShared();

    QTemporaryDir m_dir;
    std::unique_ptr<CommandRig> m_refusing; // shared by the rows of refusals
};

void TestGatewayCommands::readingsConfig_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("says"); // on stdout for status 0, else on stderr
    const QString bus = "[[bus]]\nname = \"line4\"\ndevice = \"/dev/null\"\n";
    const QString controller = "[[bus.controller]]\naddress = 3\n";
    QTest::newRow("mode") << "[gateway]\npublish = \"sometimes\"\n" + bus + controller << 2
                          << QStringList{"2:11: gateway.publish: must be \"change\" or \"every\""};
    QTest::newRow("deadband below zero") << bus + "deadband = -0.5\n" + controller << 2
                                         << QStringList{"4:12: bus[0].deadband: must be 0 to 9999"};
    QTest::newRow("deadband not a number") << bus + controller + "deadband = \"0.5\"\n" << 2
                                           << QStringList{"6:12: bus[0].controller[0].deadband: must be a number"};
    QTest::newRow("no heartbeat") << bus + controller + "heartbeat_s = 0\n" << 2
                                  << QStringList{"6:15: bus[0].controller[0].heartbeat_s: 0 is outside 1..86400"};
    // Each level takes the one above's unless it says otherwise; a controller that differs from
    // its bus is named.
    QTest::newRow("inherited") << "[gateway]\nheartbeat_s = 30\n" + bus + "interval_ms = 500\n" + controller +
                                      "[[bus.controller]]\naddress = 4\npublish = \"every\"\n"
                                      "[[bus.controller]]\naddress = 5\ndeadband = 0.5\n"
                               << 0
                               << QStringList{"  publishes a reading that moved by more than one count, and every 30 s, "
                                              "polls at most every 500 ms\n  03 Controller 03 [°C] read only\n",
                                              "04 Controller 04 [°C] read only, publishes every reading, polls at most "
                                              "every 500 ms\n",
                                              "05 Controller 05 [°C] read only, publishes a reading that moved by more "
                                              "than 0.5, and every 30 s"};
}

void TestGatewayCommands::readingsConfig() {
    QFETCH(QString, text);
    QFETCH(int, status);
    QFETCH(QStringList, says);
    const QString path = WriteFile(m_dir, "readings.toml", text);
    const CtlResult r = RunGateway({"--check", path});
    QCOMPARE(r.status, status);
    for (const QString& line : says)
        QVERIFY2((status == 0 ? r.out : r.err).contains(status == 0 ? line : path + ":" + line),
                 qPrintable(r.out + r.err));
}

bool TestGatewayCommands::StartShared() {
    if (m_refusing)
        return true;
    m_refusing = std::make_unique<CommandRig>();
    return m_refusing->StartBroker() && m_refusing->StartGateway(m_dir);
}

void TestGatewayCommands::refusals_data() {
    QTest::addColumn<int>("address");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<double>("value"); // NaN: null, the text being no number
    const double none = std::nan("");
    QTest::newRow("not a number") << 1 << QByteArray("hot") << "'hot' is not a number" << none;
    QTest::newRow("empty") << 1 << QByteArray(" \t") << "not a number" << none;
    QTest::newRow("out of range") << 1 << QByteArray("100.5") << "100.5 is outside 0..100" << 100.5;
    QTest::newRow("too many decimals") << 1 << QByteArray("30.25") << "more decimals than the controller's 1" << 30.25;
    QTest::newRow("not allowed") << 3 << QByteArray("180") << "allow_write is off" << 180.0;
    QTest::newRow("unknown address") << 44 << QByteArray("10") << "no controller 44" << 10.0;
    QTest::newRow("65 bytes") << 1 << QByteArray(63, ' ') + "30" << "longer than 64 bytes" << none;
}

// Every refusal is answered on sv/result with what was asked as a number, ok false and the
// reason, and leaves the controllers alone.
void TestGatewayCommands::refusals() {
    QFETCH(int, address);
    QFETCH(QByteArray, payload);
    QFETCH(QString, reason);
    QFETCH(double, value);
    QVERIFY2(StartShared(), qPrintable(m_refusing->failure));
    CommandRig& rig = *m_refusing;
    QVERIFY(rig.Send(address, payload));
    nlohmann::json result;
    QVERIFY2(rig.WaitForResult(address, reason.toStdString(), &result), qPrintable(reason));
    QCOMPARE(result["ok"].get<bool>(), false);
    QVERIFY2(result["time"].is_string(), result.dump().c_str());
    if (std::isnan(value)) {
        QVERIFY2(result["value"].is_null(), result.dump().c_str());
    } else {
        QVERIFY2(result["value"].is_number(), result.dump().c_str());
        QCOMPARE(result["value"].get<double>(), value);
    }
    QCOMPARE(rig.bus->Controller(1).sv, 25.0);
    QCOMPARE(rig.bus->Controller(3).sv, 200.0);
    QCOMPARE(rig.bus->WritesSeen(), uint64_t{0});
}

// Commands to another gateway's buses, or under no gateway, are not even read: no result, no log
// line, whoever else shares the broker.
void TestGatewayCommands::othersCommandsNotRead() {
    QVERIFY2(StartShared(), qPrintable(m_refusing->failure));
    CommandRig& rig = *m_refusing;
    for (const char* topic : {"orvelseries/x/line/01/sv/set", "orvelseries/line/01/sv/set"})
        QVERIFY(mosquitto_publish(rig.client, nullptr, topic, 2, "50", 1, false) == MOSQ_ERR_SUCCESS);
    QVERIFY(rig.Send(1, "-7")); // one of its own after them, refused
    nlohmann::json result;
    QVERIFY(rig.WaitForResult(1, "-7.0 is outside", &result));
    for (const MqttMessage& m : rig.subscriber->Messages())
        QVERIFY2(!EndsWith(m.topic, "/sv/result") || m.topic == CommandRig::CommandTopic(1, "sv/result") ||
                     m.topic == CommandRig::CommandTopic(3, "sv/result") || m.topic == CommandRig::CommandTopic(44, "sv/result"),
                 m.topic.c_str());
    Signal(*rig.gateway, SIGTERM);
    QVERIFY(rig.gateway->waitForFinished(10000));
    const QString err = QString::fromUtf8(rig.gateway->readAllStandardError());
    QVERIFY2(!err.contains("/x/") && !err.contains("orvelseries/line"), qPrintable(err));
    rig.gateway.reset();
    m_refusing.reset();
}

// A retained command (left on the broker by a dashboard's retain switch) would be carried out
// again at every connection, over whatever was set since: never carried out, said once.
void TestGatewayCommands::retainedNotCarriedOut() {
    CommandRig rig;
    QVERIFY(rig.StartBroker());
    QVERIFY(rig.Send(1, "42.5", true));
    QVERIFY(rig.subscriber->WaitFor(TopicSays(CommandRig::CommandTopic(1), "42.5"), kArrival)); // the broker holds it
    QVERIFY2(rig.StartGateway(m_dir), qPrintable(rig.failure));
    nlohmann::json result;
    QVERIFY(rig.WaitForResult(1, "retained", &result));
    QCOMPARE(result["value"].get<double>(), 42.5);
    QString err;
    QVERIFY2(WaitForError(*rig.gateway, QString::fromStdString(CommandRig::CommandTopic(1)) + " not carried out", &err),
             qPrintable(err));

    // A command sent now is carried out; the retained one still is not.
    QVERIFY(rig.Send(1, "55.5"));
    QVERIFY(rig.WaitForResult(1, {}, &result, 55.5));
    QCOMPARE(rig.bus->Controller(1).sv, 55.5);
    QCOMPARE(rig.bus->WritesSeen(), uint64_t{1});

    // One retained while the gateway is connected is known as retained too (a 3.1.1 broker would
    // clear the flag on its way to a subscriber already there).
    QVERIFY(rig.Send(1, "60.5", true));
    const auto retainedNow = [](const MqttMessage& m) {
        const auto json = nlohmann::json::parse(m.payload, nullptr, false);
        return m.topic == CommandRig::CommandTopic(1, "sv/result") && json.is_object() && json.value("value", 0.0) == 60.5 &&
               json.value("reason", std::string()).find("retained") != std::string::npos;
    };
    QVERIFY(rig.subscriber->WaitFor(retainedNow, kArrival));
    QCOMPARE(rig.bus->Controller(1).sv, 55.5);
    QCOMPARE(rig.bus->WritesSeen(), uint64_t{1});
}

void TestGatewayCommands::accepted_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<double>("sv");
    QTest::addColumn<int>("writes");
    QTest::newRow("new SV") << QByteArray("42.5") << 42.5 << 1;
    QTest::newRow("white space around") << QByteArray(" \t42.5\r\n") << 42.5 << 1;
    // A controller keeps SV in memory that wears with each write.
    QTest::newRow("SV it holds") << QByteArray("25") << 25.0 << 0;
    QTest::newRow("SV it holds, written otherwise") << QByteArray("+25.0") << 25.0 << 0;
}

void TestGatewayCommands::accepted() {
    QFETCH(QByteArray, payload);
    QFETCH(double, sv);
    QFETCH(int, writes);
    CommandRig rig;
    QVERIFY(rig.StartBroker());
    QVERIFY2(rig.StartGateway(m_dir), qPrintable(rig.failure));
    QVERIFY(rig.Send(1, payload));
    nlohmann::json result;
    QVERIFY(rig.WaitForResult(1, {}, &result, sv));
    QVERIFY2(!result.contains("reason"), result.dump().c_str());
    QCOMPARE(rig.bus->Controller(1).sv, sv);
    QCOMPARE(rig.bus->WritesSeen(), static_cast<uint64_t>(writes));
}

// 10,000 commands to one controller cost a few writes, polling goes on meanwhile, and the last
// command is the one that holds.
void TestGatewayCommands::floodCoalesces() {
    CommandRig rig;
    QVERIFY(rig.StartBroker(false, true));
    QVERIFY2(rig.StartGateway(m_dir), qPrintable(rig.failure));
    const uint64_t requestsBefore = rig.bus->RequestsSeen();
    constexpr int kCommands = 10000;
    // At QoS 0 they come as fast as the broker passes them on, as from a slider dragged back
    // and forth in a dashboard.
    for (int i = 0; i < kCommands; ++i)
        QVERIFY(rig.Send(1, QByteArray::number(30 + (i % 400) / 10.0, 'f', 1), false, 0));
    QVERIFY(rig.Send(1, "77.7"));
    nlohmann::json result;
    QVERIFY(rig.WaitForResult(1, {}, &result, 77.7));
    QCOMPARE(rig.bus->Controller(1).sv, 77.7);
    const uint64_t writes = rig.bus->WritesSeen();
    QVERIFY2(writes >= 1 && writes <= 50, qPrintable(QString::number(writes)));
    // Between two writes (each a write and a read back) the bus polled both controllers, PV and
    // SV: polling was not starved.
    const uint64_t polls = rig.bus->RequestsSeen() - requestsBefore - 2 * writes;
    QVERIFY2(polls >= 4 * (writes - 1), qPrintable(QStringLiteral("%1 polls, %2 writes").arg(polls).arg(writes)));
}

void TestGatewayCommands::longPayloads_data() {
    QTest::addColumn<int>("spaces"); // before the number
    QTest::addColumn<QByteArray>("after"); // a command sent right after, carried out
    QTest::newRow("200 kB") << 200 * 1024 << QByteArray("33.3");
    QTest::newRow("1 MB") << 1024 * 1024 << QByteArray("44.4");
}

// A payload far too long (leading white space once took quadratic time to trim, stopping all
// publishing) is refused without being read; the commands and readings after it go on.
void TestGatewayCommands::longPayloads() {
    QFETCH(int, spaces);
    QFETCH(QByteArray, after);
    CommandRig rig;
    QVERIFY(rig.StartBroker());
    QVERIFY2(rig.StartGateway(m_dir, "publish = \"every\""), qPrintable(rig.failure));
    QVERIFY(rig.Send(1, QByteArray(spaces, ' ') + "30"));
    QVERIFY(rig.Send(1, after));
    nlohmann::json result;
    QVERIFY(rig.WaitForResult(1, "longer than 64 bytes", &result));
    QVERIFY(result["value"].is_null());
    QVERIFY(rig.WaitForResult(1, {}, &result, after.toDouble()));
    QCOMPARE(rig.bus->Controller(1).sv, after.toDouble());
    // Readings go on after it.
    const size_t seen = rig.subscriber->Messages().size();
    QVERIFY(rig.subscriber->WaitFor(
        [&, index = size_t{0}](const MqttMessage& m) mutable { return index++ >= seen && ReadingOf(3, "pv")(m); },
        kArrival));
}

// Commands to one controller while one is with its bus: only the latest waits, each one it
// replaces is answered, and it goes to the bus once the one before has its outcome.
void TestGatewayCommands::coalescing() {
    std::vector<std::pair<std::string, WriteDone>> handed; // text, outcome to give
    std::vector<std::pair<std::string, nlohmann::json>> results;
    Commands commands(
        TopicLayout("p", "g"),
        [&](const std::string&, int, const std::string& text, WriteDone done) { handed.emplace_back(text, done); },
        [&](const std::string& topic, const std::string& payload) {
            results.emplace_back(topic, nlohmann::json::parse(payload));
        },
        [](const std::string&) {});
    const auto command = [](const std::string& payload) {
        MqttIncoming m;
        m.topic = "p/g/line/01/sv/set";
        m.payload = payload;
        m.size = payload.size();
        return m;
    };
    for (const char* text : {"10", "11", "12", "13"})
        commands.Take(command(text));
    QCOMPARE(handed.size(), size_t{1});
    QCOMPARE(handed[0].first, std::string("10"));
    QCOMPARE(results.size(), size_t{2}); // 11 replaced by 12, 12 by 13
    for (size_t i = 0; i < results.size(); ++i) {
        QCOMPARE(results[i].first, std::string("p/g/line/01/sv/result"));
        QCOMPARE(results[i].second["value"].get<int>(), 11 + static_cast<int>(i));
        QCOMPARE(results[i].second["reason"].get<std::string>(), std::string("replaced by a later command"));
    }
    handed[0].second(WriteResult::Done, {});
    QCOMPARE(handed.size(), size_t{2});
    QCOMPARE(handed[1].first, std::string("13"));
    QCOMPARE(results.back().second["ok"].get<bool>(), true);
    QCOMPARE(results.back().second["value"].get<int>(), 10);
    // Another controller's command does not wait for this one's.
    MqttIncoming other = command("20");
    other.topic = "p/g/line/02/sv/set";
    commands.Take(other);
    QCOMPARE(handed.size(), size_t{3});
    handed[1].second(WriteResult::NoAnswer, "no answer to the write");
    QCOMPARE(results.back().second["reason"].get<std::string>(), std::string("no answer to the write"));
    QCOMPARE(handed.size(), size_t{3}); // nothing was waiting
}

// Refusals are said in full once, then counted and told in one line a minute.
void TestGatewayCommands::refusalLog() {
    std::vector<std::string> lines;
    Commands commands(
        TopicLayout("p", "g"),
        [](const std::string&, int, const std::string& text, WriteDone done) {
            done(WriteResult::Invalid, text + " is outside 0..100");
        },
        [](const std::string&, const std::string&) {}, [&](const std::string& line) { lines.push_back(line); });
    MqttIncoming m;
    m.topic = "p/g/line/01/sv/set";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i) {
        m.payload = std::to_string(200 + i);
        m.size = m.payload.size();
        commands.Take(m);
    }
    m.payload = std::string(100, ' ');
    m.size = m.payload.size();
    commands.Take(m);
    QCOMPARE(lines.size(), size_t{1});
    QCOMPARE(lines[0], std::string("MQTT command on p/g/line/01/sv/set refused: 200 is outside 0..100"));
    commands.Tick(start + 30s);
    QCOMPARE(lines.size(), size_t{1});
    commands.Tick(start + 61s);
    QCOMPARE(lines.size(), size_t{2});
    QCOMPARE(lines[1], std::string("MQTT commands in the last minute: 1 longer than 64 bytes, the latest: longer than 64 "
                                   "bytes (p/g/line/01/sv/set); 499 refused, the latest: 699 is outside 0..100 "
                                   "(p/g/line/01/sv/set)"));
    commands.Tick(start + 130s); // a quiet minute: nothing to say, and the next refusal is said in full
    QCOMPARE(lines.size(), size_t{2});
    m.payload = "1000";
    m.size = m.payload.size();
    commands.Take(m);
    QCOMPARE(lines.size(), size_t{3});
    QCOMPARE(lines[2], std::string("MQTT command on p/g/line/01/sv/set refused: 1000 is outside 0..100"));
}

void TestGatewayCommands::readingsPublished_data() {
    QTest::addColumn<QString>("readings"); // in [gateway]
    QTest::addColumn<bool>("moving");      // PV drifts from -12.3 toward SV 25.0, about 2 a second at first
    QTest::addColumn<int>("wanted");       // PV messages of 01 to wait for
    QTest::addColumn<double>("step");      // consecutive ones differ by more than this; -1: all the same
    QTest::addColumn<int>("answersEach");  // answers of the bus per PV message, at least
    QTest::newRow("steady, on the heartbeat") << "heartbeat_s = 1" << false << 3 << -1.0 << 20;
    QTest::newRow("moving, one count by default") << "" << true << 5 << 0.1 << 0;
    QTest::newRow("moving, deadband 1.0") << "deadband = 1.0" << true << 4 << 1.0 << 0;
    // Under "change" twenty messages of one steady value would take twenty hours.
    QTest::newRow("every reading") << "publish = \"every\"\nheartbeat_s = 3600" << false << 20 << -1.0 << 0;
}

// publish = "change" sends a steady controller's PV once per heartbeat and a moving one's when it
// moved past the deadband; "every" sends each reading.
void TestGatewayCommands::readingsPublished() {
    QFETCH(QString, readings);
    QFETCH(bool, moving);
    QFETCH(int, wanted);
    QFETCH(double, step);
    QFETCH(int, answersEach);
    CommandRig rig;
    QVERIFY(rig.StartBroker(moving));
    QVERIFY2(rig.StartGateway(m_dir, readings), qPrintable(rig.failure));
    std::vector<double> values;
    QVERIFY(rig.subscriber->WaitFor(
        [&](const MqttMessage& m) {
            if (ReadingOf(1, "pv")(m))
                values.push_back(nlohmann::json::parse(m.payload)["value"].get<double>());
            return static_cast<int>(values.size()) >= wanted;
        },
        kArrival));
    const uint64_t answers = rig.bus->AnswersSent();
    for (size_t i = 1; i < values.size(); ++i) {
        if (step < 0)
            QCOMPARE(values[i], values[0]);
        else
            QVERIFY2(values[i] - values[i - 1] > step + 1e-9,
                     qPrintable(QStringLiteral("%1 after %2").arg(values[i]).arg(values[i - 1])));
    }
    QVERIFY2(answers >= static_cast<uint64_t>(answersEach) * values.size(),
             qPrintable(QStringLiteral("%1 answers, %2 messages").arg(answers).arg(values.size())));
}

QTEST_GUILESS_MAIN(TestGatewayCommands)
#include "tst_gateway_commands.moc"
