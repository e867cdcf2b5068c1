// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway reloading its configuration on SIGHUP, as a table of before and after files: what
// must keep running across the reload (buses polling without going offline or reopening their
// line, the Modbus listener and its clients), what restarts, what stops, and what the log says.
// Buses are paced simulated lines, where a poller taken over in the middle of an answer shows.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>

#include <algorithm>
#include <functional>
#include <map>

#include "gateway_rig.h"

using namespace std::chrono_literals;

namespace {

// The head of every file: the gateway "r" publishing every reading (so that a bus polling on is
// seen to), the broker and Modbus given by placeholders.
const QString kHead = QStringLiteral("[gateway]\nname = \"r\"\npublish = \"every\"\n[mqtt]\nport = {MQTT}\n"
                                     "[modbus]\nlisten = \"127.0.0.1:{MODBUS}\"\n");
const QString kAlpha = QStringLiteral("[[bus]]\nname = \"alpha\"\ndevice = \"{A}\"\n"
                                      "[[bus.controller]]\naddress = 1\n[[bus.controller]]\naddress = 3\n");
const QString kBeta = QStringLiteral("[[bus]]\nname = \"beta\"\ndevice = \"{B}\"\n[[bus.controller]]\naddress = 5\n");
const QString kGamma = QStringLiteral("[[bus]]\nname = \"gamma\"\ndevice = \"{C}\"\n[[bus.controller]]\naddress = 9\n");

// Which simulated line a bus name is on, and a controller of it whose readings show it polls.
struct BusOfTest {
    const char* sim;
    const char* reading;
};
const std::map<QString, BusOfTest> kBuses = {{"alpha", {"A", "orvelseries/r/alpha/01/pv"}},
                                             {"beta", {"B", "orvelseries/r/beta/05/pv"}},
                                             {"delta", {"B", "orvelseries/r/delta/05/pv"}},
                                             {"gamma", {"C", "orvelseries/r/gamma/09/pv"}}};

// A loopback port held by someone else, listening, until the test lets it go.
struct HeldPort {
    HeldPort() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            qFatal("cannot hold a loopback port");
        port = ntohs(at.sin_port);
    }
    ~HeldPort() { Release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    void Release() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    int fd;
    int port = 0;
};

bool AnyOffline(TestSubscriber& subscriber, QString* which) {
    for (const MqttMessage& m : subscriber.Messages()) {
        if (m.payload == "offline" && m.topic.find("/availability") != std::string::npos) {
            *which = QString::fromStdString(m.topic);
            return true;
        }
    }
    return false;
}

// A message on topic among those that came after the first `from`.
bool ArrivesAfter(TestSubscriber& subscriber, size_t from, const std::string& topic, const std::string& payload = {}) {
    return QTest::qWaitFor(
        [&] {
            const std::vector<MqttMessage> all = subscriber.Messages();
            for (size_t i = from; i < all.size(); ++i) {
                if (all[i].topic == topic && (payload.empty() || all[i].payload == payload))
                    return true;
            }
            return false;
        },
        20000);
}

} // namespace

class TestGatewayReload : public QObject {
    Q_OBJECT

private slots:
    void reload_data();
    void reload();
};

void TestGatewayReload::reload_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("says");        // the line that ends the reload
    QTest::addColumn<QStringList>("changes"); // "reload: ..." lines, each in the log after the reload
    QTest::addColumn<QStringList>("kept");    // buses polling on: not reopened, nothing offline
    QTest::addColumn<QStringList>("restarted"); // buses whose line is opened anew by the reload
    QTest::addColumn<QStringList>("stopped"); // buses no longer polled
    QTest::addColumn<QString>("modbus");      // "kept": the client from before is served on; else the new port
    const QString two = kHead + kAlpha + kBeta;
    const QString reloaded = QStringLiteral("configuration reloaded from {PATH}");
    const QString refused = QStringLiteral("configuration not reloaded, the old one keeps running: ");
    const QStringList none;
    const QStringList both{"alpha", "beta"};

    QTest::newRow("unchanged") << two << two << reloaded << QStringList{"reload: nothing changed"} << both << none
                               << none << "kept";
    QTest::newRow("bus added") << two << two + kGamma << reloaded
                               << QStringList{"reload: bus gamma added (1 controller on {C})"} << both
                               << QStringList{"gamma"} << none << "kept";
    QTest::newRow("bus removed") << two << kHead + kAlpha << reloaded << QStringList{"reload: bus beta removed"}
                                 << QStringList{"alpha"} << none << QStringList{"beta"} << "kept";
    QTest::newRow("bus renamed") << two << kHead + kAlpha + QString(kBeta).replace("beta", "delta") << reloaded
                                 << QStringList{"reload: bus beta renamed to delta"} << QStringList{"alpha"}
                                 << QStringList{"delta"} << QStringList{"beta"} << "kept";
    // Only the bus that has the new controller restarts.
    QTest::newRow("controller added") << two << kHead + kAlpha + "[[bus.controller]]\naddress = 7\n" + kBeta << reloaded
                                      << QStringList{"reload: bus alpha: controller 07 added (\"Controller 07\")"}
                                      << QStringList{"beta"} << QStringList{"alpha"} << none << "kept";
    // Restarted in the middle of the paced line's traffic: the new poller must not take the
    // answer to the old one's last request for its own, one request late from then on.
    QTest::newRow("speed changed") << two
                                   << kHead + QString(kAlpha).replace("{A}\"\n", "{A}\"\nspeed = 19200\n") + kBeta
                                   << reloaded << QStringList{"reload: bus alpha: speed 9600 -> 19200"}
                                   << QStringList{"beta"} << QStringList{"alpha"} << none << "kept";
    QTest::newRow("modbus max clients") << two << QString(two).replace("{MODBUS}\"\n", "{MODBUS}\"\nmax_clients = 4\n")
                                        << reloaded << QStringList{"reload: modbus.max_clients 16 -> 4"} << both
                                        << none << none << "kept";
    QTest::newRow("modbus port changed") << two << QString(two).replace("{MODBUS}", "{MODBUS2}") << reloaded
                                         << QStringList{"reload: modbus.listen \"127.0.0.1:{MODBUS}\" -> "
                                                        "\"127.0.0.1:{MODBUS2}\""}
                                         << both << none << none << "{MODBUS2}";
    // The new address cannot be bound: the old server answers on as if nothing had been asked,
    // and once the port is free the same file goes through.
    QTest::newRow("modbus port in use")
        << two << QString(two).replace("{MODBUS}", "{BUSY}")
        << refused + "Modbus TCP: cannot listen on 127.0.0.1 port {BUSY}: Address already in use" << none << both
        << none << none << "kept";
    QTest::newRow("broker changed") << two << QString(two).replace("{MQTT}", "{MQTT2}") << reloaded
                                    << QStringList{"reload: mqtt.port {MQTT} -> {MQTT2}"} << both << none << none
                                    << "kept";
    QTest::newRow("broken file") << two << kHead + kAlpha + "[[bus.controller]]\naddress = 0\n" << refused + "{PATH}:16:11"
                                 << none << both << none << none << "kept";
}

void TestGatewayReload::reload() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, says);
    QFETCH(QStringList, changes);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, restarted);
    QFETCH(QStringList, stopped);
    QFETCH(QString, modbus);

    std::map<QString, std::unique_ptr<SimServer>> sims;
    const auto startSim = [&sims](const QString& name, std::vector<SimController> controllers) {
        SimOptions options;
        options.controllers = std::move(controllers);
        options.pvMoves = false;
        options.pace = true; // bytes at 9600, a 10 ms turnaround: a line busy nearly all the time
        sims[name] = std::make_unique<SimServer>(options);
        std::string error;
        return sims[name]->Start(&error);
    };
    QVERIFY(startSim("A", {{1, -12.3, 25.0, 1}, {3, 150, 200, 0}, {7, 20, 30, 0}}));
    QVERIFY(startSim("B", {{5, 40.5, 50.0, 1}}));
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber subscriber(broker.Port(), "#");
    QVERIFY(subscriber.IsConnected());
    const bool secondBroker = after.contains("{MQTT2}");
    TestBroker broker2;
    if (secondBroker)
        QVERIFY2(broker2.Start(), qPrintable(broker2.Log()));
    HeldPort busy;
    const int modbusPort = FreeLoopbackPort();
    const int modbusPort2 = FreeLoopbackPort();
    QTemporaryDir dir;
    const QString path = dir.filePath("reload.toml");
    const auto fill = [&](QString text) {
        return text.replace("{MQTT2}", QString::number(broker2.Port()))
            .replace("{MQTT}", QString::number(broker.Port()))
            .replace("{MODBUS2}", QString::number(modbusPort2))
            .replace("{MODBUS}", QString::number(modbusPort))
            .replace("{BUSY}", QString::number(busy.port))
            .replace("{A}", QString::fromStdString(sims["A"]->DevicePath()))
            .replace("{B}", QString::fromStdString(sims["B"]->DevicePath()))
            .replace("{C}", sims.count("C") != 0 ? QString::fromStdString(sims["C"]->DevicePath()) : QString())
            .replace("{PATH}", path);
    };
    // The line that says a bus's line was opened ("is back" after a refusal at the first try).
    const auto opened = [&](const QString& bus, const QString& log) {
        const QString line = "bus " + bus + ": " + QString::fromStdString(sims[kBuses.at(bus).sim]->DevicePath());
        return log.contains(line + " open") || log.contains(line + " is back");
    };

    WriteFile(dir, "reload.toml", fill(before));
    auto gateway = StartGateway({"--config", path});
    // Reads the gateway's stderr into *log until done(*log) or 20 s; done's last word.
    const auto readUntil = [&gateway](QString* log, const std::function<bool(const QString&)>& done) {
        QDeadlineTimer deadline(20000);
        gateway->setReadChannel(QProcess::StandardError);
        while (!done(*log) && !deadline.hasExpired()) {
            gateway->waitForReadyRead(100);
            *log += QString::fromUtf8(gateway->readAllStandardError());
        }
        return done(*log);
    };
    QString err; // everything said before the reload
    for (const QString& bus : {QStringLiteral("alpha"), QStringLiteral("beta")}) {
        QVERIFY2(readUntil(&err, [&](const QString& log) { return opened(bus, log); }), qPrintable(err));
        QVERIFY2(subscriber.WaitFor(Topic(kBuses.at(bus).reading), kArrival), qPrintable(bus));
    }
    ModbusClient client(modbusPort);
    QVERIFY(client.connected);
    uint16_t registers[5] = {};
    QTRY_VERIFY_WITH_TIMEOUT(client.Read(1, registers), 20000);

    const size_t messagesMark = subscriber.Messages().size();
    std::map<QString, uint64_t> answers;
    for (const auto& [name, sim] : sims)
        answers[name] = sim->AnswersSent();
    // Made only now, so that its line is free for as short a time as can be before the gateway
    // takes it: on a shared machine a stale configuration elsewhere may open a free one.
    QVERIFY(startSim("C", {{9, 60, 70, 0}}));
    WriteFile(dir, "reload.toml", fill(after));
    Signal(*gateway, SIGHUP);
    QString told; // everything said from the reload on
    QVERIFY2(WaitForError(*gateway, fill(says), &told), qPrintable(told));
    for (const QString& line : changes)
        QVERIFY2(told.contains(fill(line)), qPrintable(told));
    if (changes.isEmpty())
        QVERIFY2(!told.contains("reload: "), qPrintable(told)); // a refused reload changed nothing

    TestSubscriber subscriber2(secondBroker ? broker2.Port() : broker.Port(), "#");
    QVERIFY(subscriber2.IsConnected());
    for (const QString& bus : kept) {
        // Polling on: its simulated line answering on, its readings published after the reload
        // (to the new broker when it moved). That its line was never opened again is seen at the end.
        QVERIFY(sims[kBuses.at(bus).sim]->WaitForAnswers(answers[kBuses.at(bus).sim] + 10, 20s));
        QVERIFY2(secondBroker ? subscriber2.WaitFor(Topic(kBuses.at(bus).reading), kArrival)
                              : ArrivesAfter(subscriber, messagesMark, kBuses.at(bus).reading),
                 qPrintable(bus));
    }
    for (const QString& bus : restarted) {
        QVERIFY2(readUntil(&told, [&](const QString& log) { return opened(bus, log); }), qPrintable(told));
        QVERIFY2(ArrivesAfter(subscriber, messagesMark, kBuses.at(bus).reading), qPrintable(bus));
    }
    for (const QString& bus : stopped) {
        const QString sim = kBuses.at(bus).sim;
        const auto successor = std::find_if(restarted.begin(), restarted.end(),
                                            [&sim](const QString& b) { return kBuses.at(b).sim == sim; });
        if (successor == restarted.end()) {
            // Polled no more. What it published before it stopped has reached the subscriber once
            // another bus has answered ten times more; after that, nothing of it while that bus
            // answers twenty times. (Its line is not watched: on a shared machine another
            // program's stale configuration may open a free pseudo-terminal number.)
            SimServer& other = *sims[kBuses.at(kept.front()).sim];
            QVERIFY(other.WaitForAnswers(other.AnswersSent() + 10, 20s));
            const size_t settled = subscriber.Messages().size();
            QVERIFY(other.WaitForAnswers(other.AnswersSent() + 20, 20s));
            const std::vector<MqttMessage> all = subscriber.Messages();
            const std::string old = kBuses.at(bus).reading;
            QVERIFY2(std::none_of(all.begin() + static_cast<std::ptrdiff_t>(settled), all.end(),
                                  [&old](const MqttMessage& m) { return m.topic == old; }),
                     old.c_str());
        } else {
            // Its line polled under the new name only: nothing under the old one once the new has
            // published, in the order the one publisher sent them.
            const std::string now = kBuses.at(*successor).reading;
            const std::string old = kBuses.at(bus).reading;
            QVERIFY(sims[sim]->WaitForAnswers(sims[sim]->AnswersSent() + 20, 20s));
            QVERIFY(ArrivesAfter(subscriber, messagesMark, now));
            const std::vector<MqttMessage> all = subscriber.Messages();
            const auto first = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(messagesMark), all.end(),
                                            [&now](const MqttMessage& m) { return m.topic == now; });
            QVERIFY2(std::none_of(first, all.end(), [&old](const MqttMessage& m) { return m.topic == old; }),
                     old.c_str());
        }
    }
    if (secondBroker) {
        // The new broker hears the gateway's state, availability of the buses that polled on too;
        // the old one was told the gateway left it.
        QVERIFY(subscriber2.WaitFor(TopicSays("orvelseries/r/status", "online"), kArrival));
        for (const char* topic : {"orvelseries/r/alpha/01/availability", "orvelseries/r/alpha/03/availability",
                                  "orvelseries/r/beta/05/availability"})
            QVERIFY2(subscriber2.WaitFor(TopicSays(topic, "online"), kArrival), topic);
        QVERIFY(subscriber2.WaitFor(Topic("homeassistant/sensor/r/alpha_01_pv/config"), kArrival));
        QVERIFY(ArrivesAfter(subscriber, messagesMark, "orvelseries/r/status", "offline"));
    }

    if (modbus == "kept") {
        // The same connection as before the reload, answered on.
        QTRY_VERIFY_WITH_TIMEOUT(client.Read(1, registers), 20000);
        QCOMPARE(registers[0], static_cast<uint16_t>(-123));
    } else {
        ModbusClient moved(fill(modbus).toInt());
        QVERIFY(moved.connected);
        QTRY_VERIFY_WITH_TIMEOUT(moved.Read(1, registers), 20000);
        ModbusClient old(modbusPort);
        QVERIFY(!old.connected);
    }
    if (after.contains("{BUSY}")) {
        // Once the port is free, the same file goes through: the server moves there.
        busy.Release();
        QString again;
        Signal(*gateway, SIGHUP);
        QVERIFY2(WaitForError(*gateway, fill("configuration reloaded from {PATH}"), &again), qPrintable(again));
        QVERIFY2(again.contains(fill("reload: modbus.listen \"127.0.0.1:{MODBUS}\" -> \"127.0.0.1:{BUSY}\"")),
                 qPrintable(again));
        told += again;
        ModbusClient moved(busy.port);
        QVERIFY(moved.connected);
        QTRY_VERIFY_WITH_TIMEOUT(moved.Read(1, registers), 20000);
    }

    // Every simulated line answers every request: any controller said offline was a bus left
    // answering late, or stopped and started when it did not change.
    QString which;
    QVERIFY2(!AnyOffline(subscriber, &which), qPrintable(which));
    QVERIFY2(!AnyOffline(subscriber2, &which), qPrintable(which));
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
    QCOMPARE(gateway->exitCode(), 0);
    told += QString::fromUtf8(gateway->readAllStandardError());
    for (const QString& bus : kept)
        QVERIFY2(!opened(bus, told), qPrintable(told)); // stopped and started when it did not change
}

QTEST_GUILESS_MAIN(TestGatewayReload)
#include "tst_gateway_reload.moc"
