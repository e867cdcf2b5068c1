// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway as a program: its configuration errors, several simulated buses with faults
// polled into a real mosquitto, Modbus TCP answered to mbpoll and libmodbus's client, commands
// from the broker, SIGHUP and SIGTERM, and its systemd unit.
#include <modbus.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <signal.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gateway_rig.h"

using namespace std::chrono_literals;

class TestGateway : public QObject {
    Q_OBJECT

private slots:
    void configErrors_data();
    void configErrors();
    void badCommandLine_data();
    void badCommandLine();
    void checkDescribes();
    void demoPublishesDiscoveryAndServesMbpoll();
    void busesWithFaults();
    void everyAnswerOnAPacedLine_data();
    void everyAnswerOnAPacedLine();
    void commandsFromTheBroker();
    void reloadAndStop();
    void stderrNotRead();
    void modbusClientsAreBounded();
    void modbusFraming_data();
    void modbusFraming();
    void modbusClientNotReading();
    void discoversControllers();
    void notifiesSystemd();
    void unitFile();

    void cleanupTestCase();

private:
    QTemporaryDir m_dir;
    OneControllerGateway m_modbus; // started by the first Modbus test that needs it, shared by the next
};

void TestGateway::configErrors_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("where"); // LINE:COLUMN: KEY: ...
    const QString bus = "[[bus]]\nname = \"line4\"\ndevice = \"/dev/null\"\n";
    QTest::newRow("syntax") << "[gateway]\nname = \"a\nx" << "2:";
    QTest::newRow("unknown key") << bus + "sped = 9600\n[[bus.controller]]\naddress = 3\n" << "4:1: bus[0].sped: unknown key";
    QTest::newRow("address range") << bus + "[[bus.controller]]\naddress = 100\n"
                                   << "5:11: bus[0].controller[0].address: 100 is outside 1..99";
    QTest::newRow("parity") << bus + "parity = \"mark\"\n[[bus.controller]]\naddress = 3\n"
                            << "4:10: bus[0].parity: must be \"none\", \"odd\" or \"even\"";
    QTest::newRow("twice") << bus + "[[bus.controller]]\naddress = 3\n[[bus.controller]]\naddress = 3\n"
                           << "7:11: bus[0].controller.address: address 3 is given twice";
    QTest::newRow("modbus port") << "[modbus]\nlisten = \"127.0.0.1:70000\"\n" + bus + "[[bus.controller]]\naddress = 3\n"
                                 << "2:10: modbus.listen: '70000' is no port number";
    QTest::newRow("mqtt v6 no brackets") << "[mqtt]\nhost = \"::1\"\n" + bus + "[[bus.controller]]\naddress = 3\n"
                                         << "2:8: mqtt.host: '::1' looks like an IPv6 address";
    QTest::newRow("no buses") << "[gateway]\nname = \"hall2\"\n" << "1:1: bus: no buses";
    QTest::newRow("wrong type") << bus + "speed = \"fast\"\n[[bus.controller]]\naddress = 3\n"
                                << "4:9: bus[0].speed: must be a whole number";
    QTest::newRow("gateway name") << "[gateway]\nname = \"hall 2\"\n" + bus + "[[bus.controller]]\naddress = 3\n"
                                  << "2:8: gateway.name: must be 1 to 64 letters";
}

void TestGateway::configErrors() {
    QFETCH(QString, text);
    QFETCH(QString, where);
    const QString path = WriteFile(m_dir, "bad.toml", text);
    for (const QString& option : {QStringLiteral("--check"), QStringLiteral("--config")}) {
        const CtlResult r = RunGateway({option, path});
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.contains(path + ":" + where), qPrintable(r.err));
    }
}

void TestGateway::badCommandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says"); // on the first line of stderr
    QTest::newRow("nothing to do") << QStringList{} << "give --config FILE, --check FILE or --demo";
    QTest::newRow("unknown option") << QStringList{"--demo", "--brocker", "x"} << "--brocker";
    QTest::newRow("check without a file") << QStringList{"--check"} << "--check";
    QTest::newRow("check with demo") << QStringList{"--check", GATEWAY_EXAMPLE, "--demo"} << "--check goes alone";
    QTest::newRow("stray word") << QStringList{"--config", GATEWAY_EXAMPLE, "now"} << "now";
}

// A mistake on the command line is named, status 2, before anything starts: not a broker
// connection attempted, not a bus opened.
void TestGateway::badCommandLine() {
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    const CtlResult r = RunGateway(args);
    QCOMPARE(r.status, 2);
    QVERIFY2(r.err.startsWith("orvel-gateway: ") && r.err.section('\n', 0, 0).contains(says), qPrintable(r.err));
    QVERIFY2(r.err.contains("Try 'orvel-gateway --help'."), qPrintable(r.err));
    QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
}

void TestGateway::checkDescribes() {
    // The installed example is itself a valid configuration.
    const CtlResult example = RunGateway({"--check", GATEWAY_EXAMPLE});
    QVERIFY2(example.status == 0, qPrintable(example.err));
    QVERIFY2(example.out.contains("gateway hall2"), qPrintable(example.out));

    const QString path = WriteFile(m_dir, "good.toml",
                                   "[gateway]\nname = \"hall2\"\n[mqtt]\nhost = \"[::1]:1884\"\n"
                                   "[[bus]]\nname = \"line4\"\ndevice = \"/dev/ttyUSB9\"\nspeed = 19200\nparity = \"even\"\n"
                                   "[[bus.controller]]\naddress = 3\nname = \"Oven 3\"\nallow_write = true\nmin = 0\nmax = 250\n");
    const CtlResult r = RunGateway({"--check", path});
    QCOMPARE(r.status, 0);
    QVERIFY2(r.out.contains("MQTT broker [::1]:1884"), qPrintable(r.out));
    QVERIFY2(r.out.contains("Modbus TCP off"), qPrintable(r.out));
    QVERIFY2(r.out.contains("bus line4: /dev/ttyUSB9 19200 8E1"), qPrintable(r.out));
    QVERIFY2(r.out.contains("03 Oven 3 [°C] SV writable 0..250"), qPrintable(r.out));
    // Modbus unit ids, given twice or not: tst_modbus_server.
}

void TestGateway::demoPublishesDiscoveryAndServesMbpoll() {
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    const int modbusPort = FreeLoopbackPort();
    const QString path = WriteFile(m_dir, "demo.toml",
                                   QStringLiteral("[gateway]\nname = \"hall2\"\n[mqtt]\nport = %1\n[modbus]\n"
                                                  "listen = \"127.0.0.1:%2\"\n")
                                       .arg(broker.Port())
                                       .arg(modbusPort));
    auto gateway = StartGateway({"--demo", "--config", path});
    TestSubscriber subscriber(broker.Port(), "#");
    QVERIFY(subscriber.IsConnected());

    QVERIFY(subscriber.WaitFor(Topic("orvelseries/hall2/demo1/01/pv"), kArrival));
    // Subscribing afterwards: what arrives was kept by the broker, so it was published retained.
    TestSubscriber late(broker.Port(), "homeassistant/#");
    MqttMessage config;
    QVERIFY(late.WaitFor(Topic("homeassistant/sensor/hall2/demo1_01_pv/config"), kArrival, &config));
    QVERIFY(config.retain);
    const auto pv = nlohmann::json::parse(config.payload);
    QCOMPARE(pv["state_topic"].get<std::string>(), std::string("orvelseries/hall2/demo1/01/pv"));
    QCOMPARE(pv["device_class"].get<std::string>(), std::string("temperature"));
    QCOMPARE(pv["state_class"].get<std::string>(), std::string("measurement"));
    QCOMPARE(pv["device"]["via_device"].get<std::string>(), std::string("orvelseries:hall2"));
    QCOMPARE(pv["device"]["name"].get<std::string>(), std::string("Demo oven 01"));
    // 01 of demo1 takes writes: its SV is a number with a command topic.
    QVERIFY(subscriber.WaitFor(Topic("homeassistant/number/hall2/demo1_01_sv/config"), kArrival, &config));
    QCOMPARE(nlohmann::json::parse(config.payload)["command_topic"].get<std::string>(),
             std::string("orvelseries/hall2/demo1/01/sv/set"));
    QVERIFY(subscriber.WaitFor(Topic("homeassistant/sensor/hall2/demo2_03_sv/config"), kArrival));

    MqttMessage reading;
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/hall2/demo2/03/pv"), kArrival, &reading));
    QCOMPARE(nlohmann::json::parse(reading.payload)["decimals"].get<int>(), 0);
    QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/hall2/demo1/01/availability", "online"), kArrival));
    QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/hall2/demo2/05/availability", "offline"), kArrival));
    QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/hall2/status", "online"), kArrival));

    // mbpoll reads references 1 to 5, the input registers 0 to 4.
    QProcess mbpoll;
    mbpoll.start("mbpoll", {"-m", "tcp", "-p", QString::number(modbusPort), "-a", "3", "-t", "3", "-r", "1", "-c", "5",
                            "-1", "127.0.0.1"});
    QVERIFY(mbpoll.waitForFinished(20000));
    const QString polled = QString::fromUtf8(mbpoll.readAllStandardOutput());
    QCOMPARE(mbpoll.exitCode(), 0);
    QVERIFY2(polled.contains(QRegularExpression(R"(\[2\]:\s+0\n)")), qPrintable(polled)); // 03 has no decimals
    QVERIFY2(polled.contains(QRegularExpression(R"(\[3\]:\s+1\n)")), qPrintable(polled)); // online
    QVERIFY2(polled.contains(QRegularExpression(R"(\[5\]:\s+200\n)")), qPrintable(polled)); // SV

    mbpoll.start("mbpoll", {"-m", "tcp", "-p", QString::number(modbusPort), "-a", "44", "-t", "3", "-r", "1", "-c", "5",
                            "-1", "127.0.0.1"});
    QVERIFY(mbpoll.waitForFinished(20000));
    const QString unknown = QString::fromUtf8(mbpoll.readAll() + mbpoll.readAllStandardError());
    QVERIFY2(unknown.contains("Gateway path unavailable"), qPrintable(unknown));

    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
    QCOMPARE(gateway->exitCode(), 0);
    QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/hall2/status", "offline"), kArrival));
    const QString err = QString::fromUtf8(gateway->readAllStandardError());
    QVERIFY2(err.contains("<4>bus demo2: controller 05 (Demo oven 05) offline"), qPrintable(err));
    // One line per change of state, never one per reading.
    QVERIFY2(err.count('\n') < 20, qPrintable(err));
}

void TestGateway::busesWithFaults() {
    auto clean = StartBus({{1, -12.3, 25.0, 1}, {3, 150, 200, 0}});
    SimFaults silent;
    silent.silence = 1;
    SimFaults corrupt;
    corrupt.badBcc = 1;
    auto faulty = StartBus({{7, 1.5, 2.5, 1}, {9, 10, 20, 0}, {11, 30, 40, 0}}, {{7, silent}, {9, corrupt}});
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber subscriber(broker.Port(), "orvelseries/#");
    QVERIFY(subscriber.IsConnected());
    const int modbusPort = FreeLoopbackPort();
    const QString path = WriteFile(
        m_dir, "faults.toml",
        QStringLiteral("[gateway]\nname = \"plant\"\npublish = \"every\"\n[mqtt]\nport = %1\n[modbus]\nlisten = \"127.0.0.1:%2\"\n"
                       "[[bus]]\nname = \"clean\"\ndevice = \"%3\"\ntimeout_ms = 50\n"
                       "[[bus.controller]]\naddress = 1\n[[bus.controller]]\naddress = 3\n"
                       "[[bus]]\nname = \"faulty\"\ndevice = \"%4\"\ntimeout_ms = 50\n"
                       "[[bus.controller]]\naddress = 7\n[[bus.controller]]\naddress = 9\n[[bus.controller]]\naddress = 11\n"
                       "[[bus]]\nname = \"missing\"\ndevice = \"%5\"\n[[bus.controller]]\naddress = 20\n")
            .arg(broker.Port())
            .arg(modbusPort)
            .arg(QString::fromStdString(clean->DevicePath()), QString::fromStdString(faulty->DevicePath()),
                 m_dir.filePath("no-such-device")));
    auto gateway = StartGateway({"--config", path});

    MqttMessage reading;
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/plant/clean/01/pv"), kArrival, &reading));
    QCOMPARE(nlohmann::json::parse(reading.payload)["value"].get<double>(), -12.3);
    QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/plant/faulty/07/availability", "offline"), kArrival));
    QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/plant/faulty/09/availability", "offline"), kArrival));
    QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/plant/faulty/11/availability", "online"), kArrival));
    for (const MqttMessage& m : subscriber.Messages()) {
        QVERIFY2(m.topic != "orvelseries/plant/faulty/09/pv", "a reading with a bad block check was published");
        // A bus whose device is missing has no readings; only its line and its controllers'
        // health say so.
        const QString topic = QString::fromStdString(m.topic);
        if (topic == "orvelseries/plant/missing/line")
            QCOMPARE(nlohmann::json::parse(m.payload)["line"].get<std::string>(), std::string("opening"));
        else if (topic.startsWith("orvelseries/plant/missing/") && topic.endsWith("/health"))
            QCOMPARE(nlohmann::json::parse(m.payload)["accepted"].get<int>(), 0);
        else
            QVERIFY2(m.topic.rfind("orvelseries/plant/missing/", 0) != 0, m.topic.c_str());
    }
    QString err;
    QVERIFY2(WaitForError(*gateway, "<3>bus missing: ", &err), qPrintable(err));

    ModbusClient modbus(modbusPort);
    QVERIFY(modbus.connected);
    uint16_t registers[5] = {};
    QVERIFY(modbus.Read(1, registers));
    QCOMPARE(static_cast<int16_t>(registers[0]), int16_t{-123});
    QCOMPARE(registers[1], uint16_t{1});
    QCOMPARE(registers[2], uint16_t{1});
    QCOMPARE(registers[4], uint16_t{250});
    QVERIFY(!modbus.Read(7, registers)); // offline
    QCOMPARE(errno, EMBXGTAR);
    QVERIFY(!modbus.Read(20, registers)); // its bus has no device: never online
    QCOMPARE(errno, EMBXGTAR);
    QVERIFY(!modbus.Read(44, registers)); // nobody
    QCOMPARE(errno, EMBXGPATH);
    modbus_set_slave(modbus.ctx, 1);
    uint16_t six[6];
    QCOMPARE(modbus_read_input_registers(modbus.ctx, 2, 6, six), -1); // past register 4
    QCOMPARE(errno, EMBXILADD);
    QCOMPARE(modbus_write_register(modbus.ctx, 0, 300), -1); // allow_write is off
    QCOMPARE(errno, EMBXILFUN);

    // The faulty bus's device is pulled: the clean bus goes on polling at its rate.
    faulty->Stop();
    QVERIFY2(WaitForError(*gateway, "<3>bus faulty: ", &err), qPrintable(err));
    QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/plant/faulty/11/availability", "offline"), kArrival));
    const uint64_t before = clean->AnswersSent();
    QVERIFY(clean->WaitForAnswers(before + 40, 20s));

    // The broker goes away while readings flow, and comes back empty: the gateway notices in the
    // middle of its publishing rounds, says so, and publishes to the new broker.
    broker.Stop();
    QVERIFY2(WaitForError(*gateway, "MQTT connection to 127.0.0.1:" + QString::number(broker.Port()) + " lost", &err),
             qPrintable(err));
    QVERIFY(clean->WaitForAnswers(clean->AnswersSent() + 8, 20s)); // polling goes on without it
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber again(broker.Port(), "orvelseries/#");
    QVERIFY(again.IsConnected());
    QVERIFY(again.WaitFor(TopicSays("orvelseries/plant/status", "online"), kArrival));
    QVERIFY(again.WaitFor(Topic("orvelseries/plant/clean/03/sv"), kArrival));

    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
    QCOMPARE(gateway->exitCode(), 0);
}

void TestGateway::everyAnswerOnAPacedLine_data() {
    QTest::addColumn<double>("delay");
    QTest::addColumn<double>("split");
    QTest::newRow("steady") << 0.0 << 0.0;
    QTest::newRow("now and then 10 ms late") << 0.3 << 0.0;
    QTest::newRow("now and then a pause inside the answer") << 0.0 << 0.3;
}

// On a line with real byte timing the gateway sleeps until each controller's answer is due, which
// here is after the first-byte timeout has passed. An answer that began in time, comes later than
// the last ones, or stops halfway for a while, must still be taken whole: every answer the bus
// sends becomes a reading.
void TestGateway::everyAnswerOnAPacedLine() {
    QFETCH(double, delay);
    QFETCH(double, split);
    SimOptions options;
    options.controllers = {{1, -12.3, 25.0, 1}, {3, 150, 200, 0}};
    options.pvMoves = false;
    // At 4800 an answer's last byte comes 36 ms after the request, past the 32 ms timeout, while
    // its first comes at 3 ms (13 ms when late): room for a simulator thread kept waiting on a busy
    // machine, which would otherwise lose answers that the gateway is not to blame for.
    options.pace = true;
    options.speed = 4800;
    options.turnaroundMs = 3;
    options.busFaults.delay = delay;
    options.busFaults.delayMs = 10;
    options.busFaults.split = split;
    options.busFaults.splitPauseMs = 20;
    SimServer bus(options);
    std::string error;
    QVERIFY2(bus.Start(&error), error.c_str());
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber subscriber(broker.Port(), "orvelseries/#");
    QVERIFY(subscriber.IsConnected());
    const QString path = WriteFile(m_dir, "paced.toml",
                                   QStringLiteral("[gateway]\npublish = \"every\"\n[mqtt]\nport = %1\n"
                                                  "[[bus]]\nname = \"paced\"\ndevice = \"%2\"\nspeed = 4800\ntimeout_ms = 32\n"
                                                  "[[bus.controller]]\naddress = 1\n[[bus.controller]]\naddress = 3\n")
                                       .arg(broker.Port())
                                       .arg(QString::fromStdString(bus.DevicePath())));
    auto gateway = StartGateway({"--config", path});
    const auto readings = [&subscriber] {
        uint64_t n = 0;
        for (const MqttMessage& m : subscriber.Messages())
            n += m.topic.size() > 3 && (m.topic.compare(m.topic.size() - 3, 3, "/pv") == 0 ||
                                        m.topic.compare(m.topic.size() - 3, 3, "/sv") == 0);
        return n;
    };
    const auto offline = [&subscriber] {
        uint64_t n = 0;
        for (const MqttMessage& m : subscriber.Messages())
            n += m.payload == "offline" && m.topic.find("/availability") != std::string::npos;
        return n;
    };
    // Past the first answers, from which the answer times are learnt.
    QVERIFY(bus.WaitForAnswers(10, 20s));
    QTRY_VERIFY_WITH_TIMEOUT(readings() >= 8, 20000);
    // On a busy machine the simulator's thread may be kept from running for longer than the
    // timeout leaves it; the gateway then rightly gives up on that answer, and its next request
    // cuts in on it. A window of 40 answers counts only when no answer was cut in on, and then
    // every answer must have become a reading and no controller gone offline. A gateway that gives
    // up on answers that are merely late cuts in on them in every window, and fails.
    bool measured = false;
    for (int window = 0; window < 5 && !measured; ++window) {
        const uint64_t cutsBefore = bus.AnswersCutIn();
        const uint64_t offlineBefore = offline();
        const uint64_t answersBefore = bus.AnswersSent();
        const uint64_t readingsBefore = readings();
        QVERIFY(bus.WaitForAnswers(answersBefore + 40, 60s));
        // The last reading or two may still be on their way to the broker.
        const auto caughtUp = [&] { return readings() - readingsBefore + 2 >= bus.AnswersSent() - answersBefore; };
        const bool readingsCame = QTest::qWaitFor(caughtUp, 5000);
        if (bus.AnswersCutIn() != cutsBefore) {
            qInfo("window %d not counted: a request cut in on an answer", window + 1);
            continue;
        }
        QVERIFY2(readingsCame, qPrintable(QStringLiteral("%1 readings of %2 answers")
                                            .arg(readings() - readingsBefore)
                                            .arg(bus.AnswersSent() - answersBefore)));
        QCOMPARE(offline(), offlineBefore);
        measured = true;
    }
    QVERIFY2(measured, "in every window a request cut in on an answer: the gateway gave up on answers in time, or the "
                       "simulator was kept from answering in time");

    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
}

void TestGateway::commandsFromTheBroker() {
    auto bus = StartBus({{1, -12.3, 25.0, 1}, {3, 150, 200, 0}});
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    const int modbusPort = FreeLoopbackPort();
    const QString path = WriteFile(
        m_dir, "writes.toml",
        QStringLiteral("[gateway]\nname = \"w\"\n[mqtt]\nport = %1\n[modbus]\nlisten = \"127.0.0.1:%2\"\n"
                       "[[bus]]\nname = \"line\"\ndevice = \"%3\"\n"
                       "[[bus.controller]]\naddress = 1\nallow_write = true\nmin = 0\nmax = 100\n"
                       "[[bus.controller]]\naddress = 3\n")
            .arg(broker.Port())
            .arg(modbusPort)
            .arg(QString::fromStdString(bus->DevicePath())));
    auto gateway = StartGateway({"--config", path});
    TestSubscriber subscriber(broker.Port(), "orvelseries/#");
    QVERIFY(subscriber.IsConnected());
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/w/line/03/sv"), kArrival)); // decimals of both known

    // Refusals are answered on sv/result (tst_gateway_commands has them all).
    struct mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    QVERIFY(mosquitto_connect(client, "127.0.0.1", broker.Port(), 30) == MOSQ_ERR_SUCCESS);
    QVERIFY(mosquitto_loop_start(client) == MOSQ_ERR_SUCCESS);
    QString err;
    const char refused[] = "100.5";
    QVERIFY(mosquitto_publish(client, nullptr, "orvelseries/w/line/01/sv/set", 5, refused, 1, false) == MOSQ_ERR_SUCCESS);
    QVERIFY2(WaitForError(*gateway, "refused: 100.5 is outside 0..100", &err), qPrintable(err));
    QCOMPARE(bus->Controller(1).sv, 25.0);

    const char accepted[] = "42.5";
    QVERIFY(mosquitto_publish(client, nullptr, "orvelseries/w/line/01/sv/set", 4, accepted, 1, false) == MOSQ_ERR_SUCCESS);
    QVERIFY2(WaitForError(*gateway, "<5>bus line: write of SV 42.5 to 01 done", &err), qPrintable(err));
    QCOMPARE(bus->Controller(1).sv, 42.5);
    MqttMessage result;
    QVERIFY(subscriber.WaitFor(
        [](const MqttMessage& m) {
            return m.topic == "orvelseries/w/line/01/sv/result" && m.payload.find("\"ok\":true") != std::string::npos;
        },
        kArrival, &result));
    QCOMPARE(nlohmann::json::parse(result.payload)["value"].get<double>(), 42.5);

    // The holding register takes raw digits at the controller's decimals.
    ModbusClient modbus(modbusPort);
    QVERIFY(modbus.connected);
    modbus_set_slave(modbus.ctx, 1);
    QCOMPARE(modbus_write_register(modbus.ctx, 0, 555), 1);
    QVERIFY2(WaitForError(*gateway, "write of SV 55.5 to 01 done", &err), qPrintable(err));
    QCOMPARE(bus->Controller(1).sv, 55.5);
    QCOMPARE(modbus_write_register(modbus.ctx, 0, 1001), -1); // 100.1 is past max
    QCOMPARE(errno, EMBXILVAL);

    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
}

void TestGateway::reloadAndStop() {
    auto bus = StartBus({{1, -12.3, 25.0, 1}, {3, 150, 200, 0}});
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    const QString head = QStringLiteral("[gateway]\nname = \"r\"\n[mqtt]\nport = %1\n[[bus]]\nname = \"line\"\ndevice = \"%2\"\n")
                             .arg(broker.Port())
                             .arg(QString::fromStdString(bus->DevicePath()));
    const QString both = head + "[[bus.controller]]\naddress = 1\n[[bus.controller]]\naddress = 3\n";
    const QString path = WriteFile(m_dir, "reload.toml", both);
    auto gateway = StartGateway({"--config", path});
    TestSubscriber subscriber(broker.Port(), "#");
    QVERIFY(subscriber.IsConnected());
    QVERIFY(subscriber.WaitFor(Topic("homeassistant/sensor/r/line_03_pv/config"), kArrival));
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/r/line/03/pv"), kArrival));

    // A broken file keeps the old configuration polling.
    WriteFile(m_dir, "reload.toml", head + "[[bus.controller]]\naddress = 0\n");
    Signal(*gateway, SIGHUP);
    QString err;
    QVERIFY2(WaitForError(*gateway, "configuration not reloaded, the old one keeps running: " + path + ":9:11", &err),
             qPrintable(err));
    const uint64_t answers = bus->AnswersSent();
    QVERIFY(bus->WaitForAnswers(answers + 8, 20s));

    // 03 leaves the configuration: its discovery is emptied, retained.
    WriteFile(m_dir, "reload.toml", head + "[[bus.controller]]\naddress = 1\n");
    Signal(*gateway, SIGHUP);
    QVERIFY2(WaitForError(*gateway, "configuration reloaded", &err), qPrintable(err));
    QVERIFY(subscriber.WaitFor(TopicSays("homeassistant/sensor/r/line_03_pv/config", ""), kArrival));
    QVERIFY(subscriber.WaitFor(TopicSays("homeassistant/sensor/r/line_03_sv/config", ""), kArrival));
    TestSubscriber late(broker.Port(), "homeassistant/#");
    QVERIFY(late.WaitFor(Topic("homeassistant/sensor/r/line_01_pv/config"), kArrival));
    // Nothing of 03 is kept. A removal may still pass by live: the echo of the gateway's own first
    // announcement, if it comes back after the reload, is removed once more.
    for (const MqttMessage& m : late.Messages())
        QVERIFY2(m.topic.find("/r/line_03_") == std::string::npos || (m.payload.empty() && !m.retain),
                 (m.topic + " [" + m.payload + "]").c_str());

    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
    QCOMPARE(gateway->exitCode(), 0);
    QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/r/status", "offline"), kArrival));
}

// stderr full and not read: polling goes on, the lines that found no room are counted and the
// count is told when the pipe is read again, and SIGTERM still ends the gateway at once.
void TestGateway::stderrNotRead() {
    SimFaults silent;
    silent.silence = 1.0;
    auto bus = StartBus({{1, -12.3, 25.0, 1}, {5, 150, 200, 0}}, {{5, silent}}); // 05 going offline: a line
    const QString path = WriteFile(m_dir, "stalled.toml",
                                   QStringLiteral("[mqtt]\nport = 1\n[[bus]]\nname = \"line\"\ndevice = \"%1\"\n"
                                                  "timeout_ms = 20\n[[bus.controller]]\naddress = 1\n"
                                                  "[[bus.controller]]\naddress = 5\n")
                                       .arg(QString::fromStdString(bus->DevicePath())));
    // Full before the gateway has written a line.
    StderrPipeGateway gateway(path);
    QVERIFY(gateway.pid > 0);
    gateway.Fill();
    QVERIFY(bus->WaitForAnswers(40, 20s));

    gateway.Drain(); // the test's own filling, and nothing of the gateway's
    QByteArray got;
    kill(gateway.pid, SIGHUP);
    QVERIFY2(gateway.WaitFor("configuration reloaded", &got), got.constData());
    const QRegularExpression told("^<4>(\\d+) log line\\(s\\) dropped: stderr was not being read\n");
    const QRegularExpressionMatch match = told.match(QString::fromUtf8(got));
    QVERIFY2(match.hasMatch(), got.constData());
    QVERIFY2(match.captured(1).toInt() >= 2, got.constData()); // the bus opened, 05 offline, at least

    gateway.Fill();
    const uint64_t answers = bus->AnswersSent();
    QVERIFY(bus->WaitForAnswers(answers + 20, 20s));
    kill(gateway.pid, SIGTERM);
    QCOMPARE(gateway.Ended(2000), 0);
}

void TestGateway::modbusClientsAreBounded() {
    OneControllerGateway one;
    QVERIFY(one.Start(m_dir, "clients", "max_clients = 3\nidle_timeout_s = 4\n"));
    const int modbusPort = one.modbusPort;
    ModbusClient first(modbusPort);
    QVERIFY(first.connected);
    uint16_t registers[5] = {};
    QTRY_VERIFY_WITH_TIMEOUT(first.Read(1, registers), 20000);

    // A client that sends garbage is dropped; the others are unaffected.
    ModbusClient garbage(modbusPort);
    QVERIFY(garbage.connected);
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    QVERIFY(send(modbus_get_socket(garbage.ctx), junk, sizeof junk - 1, MSG_NOSIGNAL) > 0);
    char sink[16];
    pollfd closed{modbus_get_socket(garbage.ctx), POLLIN, 0};
    QCOMPARE(poll(&closed, 1, 20000), 1);
    // Closed by the gateway: an end of file, or a reset for the bytes it never read; not the timeout.
    const ssize_t n = recv(modbus_get_socket(garbage.ctx), sink, sizeof sink, 0);
    QVERIFY2(n == 0 || (n < 0 && errno == ECONNRESET), qPrintable(QString::number(n) + " " + strerror(errno)));
    QVERIFY(first.Read(1, registers));

    // At most three at once: a fourth is refused while all three are in use, and takes the place
    // of the one quiet the longest, the first, once they have been quiet for half the idle time.
    ModbusClient second(modbusPort);
    ModbusClient third(modbusPort);
    QVERIFY(second.Read(1, registers) && third.Read(1, registers));
    QVERIFY(!ModbusClient(modbusPort).Read(1, registers));
    QVERIFY(first.Read(1, registers) && second.Read(1, registers) && third.Read(1, registers));
    std::unique_ptr<ModbusClient> fourth; // each try that is refused is a connection closed at once
    for (const QDeadlineTimer deadline(10000);
         !(fourth = std::make_unique<ModbusClient>(modbusPort))->Read(1, registers) && !deadline.hasExpired();)
        QTest::qWait(100);
    QCOMPARE(static_cast<int16_t>(registers[0]), int16_t{-123});
    QVERIFY(!first.Read(1, registers));
    QVERIFY(second.Read(1, registers) && third.Read(1, registers));

    QVERIFY(one.Stop());
}

void TestGateway::modbusFraming_data() {
    // Pieces are sent apart, with another client answered between them; each answer is compared
    // by its first bytes (a reading's age may change), in order. Unit 1 is online, unit 44 unknown.
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArrayList>("answers");
    QTest::addColumn<bool>("dropped");
    const QByteArray read1 = "0001 0000 0006 01 04 0000 0005";
    const QByteArray answer1 = "0001 0000 000d 01 04 0a";
    QTest::newRow("two requests in one segment") << QByteArrayList{read1 + "0002 0000 0006 2c 04 0000 0005"}
                                                 << QByteArrayList{answer1, "0002 0000 0003 2c 84 0a"} << false;
    QTest::newRow("three and a half, then the rest")
        << QByteArrayList{"0003 0000 0006 01 04 0000 0005 0004 0000 0006 01 04 0003 0002 0005 0000 0006 2c 04 0000 0005 "
                          "0006 0000 0006 01",
                          "04 0000 0005"}
        << QByteArrayList{"0003 0000 000d 01 04 0a", "0004 0000 0007 01 04 04", "0005 0000 0003 2c 84 0a",
                          "0006 0000 000d 01 04 0a"}
        << false;
    QTest::newRow("split inside the header") << QByteArrayList{"0001 0000 00", "06 01 04 0000 0005"}
                                             << QByteArrayList{answer1} << false;
    QTest::newRow("split inside the data") << QByteArrayList{"0001 0000 0006 01 04 00", "00 0005"}
                                           << QByteArrayList{answer1} << false;
    QTest::newRow("in three pieces") << QByteArrayList{"00", "01 0000 0006 01 04 00", "00 0005"}
                                     << QByteArrayList{answer1} << false;
    QTest::newRow("unknown function: exception") << QByteArrayList{"0007 0000 0002 01 2b"}
                                                 << QByteArrayList{"0007 0000 0003 01 ab 01"} << false;
    QTest::newRow("protocol identifier 1") << QByteArrayList{"0001 0001 0006 01 04 0000 0005"} << QByteArrayList{}
                                           << true;
    QTest::newRow("length 0") << QByteArrayList{"0001 0000 0000"} << QByteArrayList{} << true;
    QTest::newRow("length 1: no function") << QByteArrayList{"0001 0000 0001 01"} << QByteArrayList{} << true;
    // Dropped at once from the header: the 255 bytes it announces are never waited for.
    QTest::newRow("longer than any request") << QByteArrayList{"0001 0000 00ff 01 04"} << QByteArrayList{} << true;
    QTest::newRow("read shorter than its fields") << QByteArrayList{"0001 0000 0004 01 04 0000"} << QByteArrayList{}
                                                  << true;
    QTest::newRow("write with more bytes announced than sent")
        << QByteArrayList{"0001 0000 0009 01 10 0000 0001 04 0001"} << QByteArrayList{} << true;
    QTest::newRow("a request, then garbage") << QByteArrayList{read1 + QByteArray("GET / HTTP/1.0\r\n\r\n").toHex()}
                                             << QByteArrayList{answer1} << true;
}

void TestGateway::modbusFraming() {
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArrayList, answers);
    QFETCH(bool, dropped);
    if (!m_modbus.gateway)
        QVERIFY(m_modbus.Start(m_dir, "modbus", ""));
    ModbusClient other(m_modbus.modbusPort);
    QVERIFY(other.connected);
    uint16_t registers[5] = {};
    QTRY_VERIFY_WITH_TIMEOUT(other.Read(1, registers), 20000);

    RawClient client(m_modbus.modbusPort);
    QVERIFY(client.connected);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            // While this client holds part of a request, another is answered at once.
            QVERIFY(other.Read(1, registers));
            std::this_thread::sleep_for(100ms); // so that the next piece arrives on its own
        }
        QVERIFY(client.Send(QByteArray::fromHex(pieces[i])));
    }
    for (const QByteArray& expected : answers) {
        const QByteArray answer = client.Answer();
        QVERIFY2(answer.startsWith(QByteArray::fromHex(expected)),
                 qPrintable(answer.toHex(' ') + " is not " + expected));
    }
    if (dropped) {
        QVERIFY(client.Closed());
    } else {
        // Nothing more was answered, and the connection goes on.
        QVERIFY(client.Send(QByteArray::fromHex("7777 0000 0006 01 04 0000 0005")));
        const QByteArray answer = client.Answer();
        QVERIFY2(answer.startsWith(QByteArray::fromHex("7777 0000 000d 01 04 0a")), qPrintable(answer.toHex(' ')));
    }
    QVERIFY(other.Read(1, registers)); // the others go on
}

void TestGateway::modbusClientNotReading() {
    if (!m_modbus.gateway)
        QVERIFY(m_modbus.Start(m_dir, "modbus", ""));
    ModbusClient other(m_modbus.modbusPort);
    uint16_t registers[5] = {};
    QTRY_VERIFY_WITH_TIMEOUT(other.Read(1, registers), 20000);

    // A client sends requests and never reads the answers: once they fill its connection the
    // gateway drops it instead of waiting on it, and the others are answered meanwhile.
    RawClient flood(m_modbus.modbusPort);
    QVERIFY(flood.connected);
    QByteArray requests;
    for (int i = 0; i < 1000; ++i)
        requests += QByteArray::fromHex("0001 0000 0006 01 04 0000 0005");
    const QDeadlineTimer deadline(60s);
    bool dropped = false;
    while (!dropped && !deadline.hasExpired()) {
        const ssize_t sent =
            send(flood.fd, requests.constData(), static_cast<size_t>(requests.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN) {
            dropped = errno == EPIPE || errno == ECONNRESET;
            QVERIFY2(dropped, strerror(errno));
        } else if (sent < 0) {
            pollfd writable{flood.fd, POLLOUT, 0};
            poll(&writable, 1, 100);
            QVERIFY(other.Read(1, registers));
        }
    }
    QVERIFY2(dropped, "the client that reads nothing was never dropped");
    QVERIFY(other.Read(1, registers));
}

void TestGateway::cleanupTestCase() {
    if (m_modbus.gateway)
        QVERIFY(m_modbus.Stop());
}

void TestGateway::discoversControllers() {
    auto bus = StartBus({{4, 20.5, 30.0, 1}, {97, 150, 200, 0}});
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber subscriber(broker.Port(), "#");
    QVERIFY(subscriber.IsConnected());
    const QString path = WriteFile(m_dir, "discover.toml",
                                   QStringLiteral("[gateway]\nname = \"d\"\n[mqtt]\nport = %1\n[[bus]]\nname = \"line\"\n"
                                                  "device = \"%2\"\ntimeout_ms = 20\ndiscover = true\n")
                                       .arg(broker.Port())
                                       .arg(QString::fromStdString(bus->DevicePath())));
    auto gateway = StartGateway({"--config", path});
    MqttMessage config;
    QVERIFY(subscriber.WaitFor(Topic("homeassistant/sensor/d/line_97_pv/config"), kArrival, &config));
    QCOMPARE(nlohmann::json::parse(config.payload)["device"]["name"].get<std::string>(), std::string("Controller 97"));
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/d/line/04/sv"), kArrival));
    QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/d/line/97/availability", "online"), kArrival));
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
    const QString err = QString::fromUtf8(gateway->readAllStandardError());
    QVERIFY2(err.contains("<5>bus line: controller 04 found"), qPrintable(err));
}

// The sd_notify protocol on a socket of the test's own, as systemd would listen on it.
void TestGateway::notifiesSystemd() {
    auto bus = StartBus({{1, -12.3, 25.0, 1}});
    QTemporaryDir dir;
    const std::string path = dir.filePath("notify").toStdString();
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    QCOMPARE(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    QString said;
    const auto waitFor = [&](const QString& what) {
        QDeadlineTimer deadline(20000);
        while (!said.contains(what) && !deadline.hasExpired()) {
            pollfd in{listener, POLLIN, 0};
            if (poll(&in, 1, 100) > 0) {
                char datagram[512];
                const ssize_t n = recv(listener, datagram, sizeof datagram, 0);
                if (n > 0)
                    said += QString::fromUtf8(datagram, static_cast<int>(n)) + "\n";
            }
        }
        return said.contains(what);
    };

    const QString config = WriteFile(m_dir, "notify.toml",
                                     QStringLiteral("[mqtt]\nport = %1\n[[bus]]\nname = \"line\"\ndevice = \"%2\"\n"
                                                    "[[bus.controller]]\naddress = 1\n")
                                         .arg(FreeLoopbackPort())
                                         .arg(QString::fromStdString(bus->DevicePath())));
    QProcess gateway;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NOTIFY_SOCKET", QString::fromStdString(path));
    env.insert("WATCHDOG_USEC", "10000000"); // the least that holds a bus's stall window: pinged every second
    gateway.setProcessEnvironment(env);
    gateway.start(GATEWAY_EXE, {"--config", config});
    QVERIFY(gateway.waitForStarted());
    QVERIFY2(waitFor("READY=1"), qPrintable(said));
    QVERIFY(bus->WaitForAnswers(2, 20s)); // ready once the buses are polling
    said.clear();
    QVERIFY2(waitFor("WATCHDOG=1"), qPrintable(said)); // every bus thread is alive
    Signal(gateway, SIGHUP);
    QVERIFY2(waitFor("RELOADING=1"), qPrintable(said));
    QVERIFY2(waitFor("READY=1"), qPrintable(said));
    Signal(gateway, SIGTERM);
    QVERIFY2(waitFor("STOPPING=1"), qPrintable(said));
    QVERIFY(gateway.waitForFinished(10000));
    close(listener);
}

void TestGateway::unitFile() {
    QProcess verify;
    verify.setProcessChannelMode(QProcess::MergedChannels);
    // This copy of the unit names the program just built; the installed one names its installed path.
    verify.start("systemd-analyze", {"verify", "--man=no", GATEWAY_UNIT});
    if (!verify.waitForStarted())
        QSKIP("systemd-analyze is not installed");
    QVERIFY(verify.waitForFinished(60000));
    const QString said = QString::fromUtf8(verify.readAll());
    QVERIFY2(verify.exitCode() == 0 && said.trimmed().isEmpty(), qPrintable(said));

    QProcess security;
    security.setProcessChannelMode(QProcess::MergedChannels);
    security.start("systemd-analyze", {"security", "--offline=yes", "--man=no", GATEWAY_UNIT});
    QVERIFY(security.waitForFinished(60000));
    const QString report = QString::fromUtf8(security.readAll());
    QCOMPARE(security.exitCode(), 0);
    const QRegularExpressionMatch rating = QRegularExpression(R"(Overall exposure level for \S+: (\d+\.\d))").match(report);
    QVERIFY2(rating.hasMatch(), qPrintable(report));
    QVERIFY2(rating.captured(1).toDouble() <= 2.0, qPrintable(report));
}

QTEST_GUILESS_MAIN(TestGateway)
#include "tst_gateway.moc"
