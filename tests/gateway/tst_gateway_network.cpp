// SPDX-License-Identifier: GPL-3.0-or-later
// The gateway with a bus behind a serial device server, configured as a user would: Debian's
// ser2net serving the simulated bus, raw and over RFC 2217, stopped and started again mid-test.
// As with a pulled adapter, the controllers go offline and come back, with one log line each.
#include <termios.h>

#include <nlohmann/json.hpp>

#include "device_server.h"
#include "gateway_rig.h"

// Runs one outage scenario for each data row, which picks the kind of device name and the line
// speed. Broker, bus, device server and subscriber come up before the gateway, and readings must
// arrive before the server is stopped. MQTT messages show the controllers going offline and
// returning. The log is checked after the gateway has exited, so that repeated lines are counted
// too.
class TestGatewayNetwork : public QObject {
    Q_OBJECT

private slots:
    // A failure here makes Qt Test skip the data rows, which need the directory for their
    // configuration.
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void offlineAndBack_data();
    void offlineAndBack();

private:
    QTemporaryDir m_dir;
};

void TestGatewayNetwork::offlineAndBack_data() {
    QTest::addColumn<bool>("telnet");
    QTest::addColumn<int>("speed");
    QTest::newRow("raw TCP") << false << 9600;
    // The 19200 is tied to the B19200 compared in the test body; change both together.
    QTest::newRow("RFC 2217 at 19200") << true << 19200;
}

void TestGatewayNetwork::offlineAndBack() {
    QFETCH(bool, telnet);
    QFETCH(int, speed);
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    // Address 1 reads -12.3, the value expected below in the published JSON.
    auto bus = StartBus({{1, -12.3, 25.0, 1}, {3, 150, 200, 0}});
    DeviceServer server(bus->DevicePath());
    std::string why;
    QVERIFY2(server.Start(&why), why.c_str());
    // Taken once and written into the configuration, so the restarted server has to be reachable
    // under this same name.
    const QString device = QString::fromStdString(telnet ? server.TelnetName() : server.RawName());
    const QString path = WriteFile(m_dir, "network.toml",
                                   QStringLiteral("[gateway]\nname = \"hall2\"\n[mqtt]\nport = %1\n[modbus]\n"
                                                  "listen = \"127.0.0.1:%2\"\n[[bus]]\nname = \"line4\"\n"
                                                  "device = \"%3\"\nspeed = %4\ninterval_ms = 100\n"
                                                  "[[bus.controller]]\naddress = 1\n[[bus.controller]]\naddress = 3\n")
                                       .arg(broker.Port())
                                       .arg(FreeLoopbackPort())
                                       .arg(device)
                                       .arg(speed));
    // Subscribed before the gateway starts, so that its first messages are not missed.
    TestSubscriber subscriber(broker.Port(), "orvelseries/#");
    QVERIFY(subscriber.IsConnected());
    auto gateway = StartGateway({"--config", path});
    const std::string a01 = "orvelseries/hall2/line4/01/availability";
    const std::string a03 = "orvelseries/hall2/line4/03/availability";
    MqttMessage reading;
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/hall2/line4/01/pv"), kArrival, &reading));
    QCOMPARE(nlohmann::json::parse(reading.payload)["value"].get<double>(), -12.3);
    QVERIFY(subscriber.WaitFor(TopicSays(a03, "online"), kArrival));
    if (telnet) {
        // The bus's speed reached the line behind the server.
        const int fd = open(bus->DevicePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        // Terminal settings belong to the device, not to one descriptor, so this second open reads
        // the speed set through the server.
        termios tio{};
        QVERIFY(fd >= 0 && tcgetattr(fd, &tio) == 0);
        close(fd);
        QCOMPARE(cfgetospeed(&tio), speed_t{B19200});
    }

    server.Stop();
    QVERIFY(subscriber.WaitFor(TopicSays(a01, "offline"), kArrival));
    QVERIFY(subscriber.WaitFor(TopicSays(a03, "offline"), kArrival));
    // Counted after both offline messages and before the restart: an "online" from the first start
    // lies below this index and cannot pass for the return.
    const size_t before = subscriber.Messages().size();
    QVERIFY2(server.Start(&why), why.c_str());
    // Back: online again, said after the restart.
    const auto saidAfterRestart = [&](const std::string& topic) {
        const auto deadline = std::chrono::steady_clock::now() + kArrival;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto all = subscriber.Messages();
            // The search runs on a local copy, so both iterators belong to one list. It relies on
            // the list never shrinking below the mark.
            if (std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                            [&](const MqttMessage& m) { return m.topic == topic && m.payload == "online"; }))
                return true;
            // Keeps Qt's event loop running between looks, which a plain sleep would not.
            QTest::qWait(50);
        }
        return false;
    };
    QVERIFY(saidAfterRestart(a01));
    QVERIFY(saidAfterRestart(a03));

    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
    QCOMPARE(gateway->exitCode(), 0);
    const QString err = QString::fromUtf8(gateway->readAllStandardError());
    const QString both = err + "\nser2net:\n" + QString::fromStdString(server.Log());
    // Exactly one: a line repeated at each failed reconnection would fail here as surely as a
    // missing one.
    QVERIFY2(err.count(device + " has gone") == 1, qPrintable(both));
    QVERIFY2(err.count(device + " is back") == 1, qPrintable(both));
    for (const char* address : {"01", "03"}) {
        // arg() fills both %1 places, giving "controller 01 (Controller 01) offline"; the
        // configuration sets no names.
        QVERIFY2(err.count(QString("controller %1 (Controller %1) offline").arg(address)) == 1, qPrintable(both));
        QVERIFY2(err.count(QString("controller %1 (Controller %1) online").arg(address)) == 1, qPrintable(both));
    }
}

QTEST_MAIN(TestGatewayNetwork)
#include "tst_gateway_network.moc"
