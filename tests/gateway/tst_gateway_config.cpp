// SPDX-License-Identifier: GPL-3.0-or-later
// What orvel-gateway refuses rather than act on: configurations that would remove a limit or
// break its topics, devices that are not its to take, and answers whose value is no digits.
#include <modbus.h>

#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "gateway_rig.h"

using namespace std::chrono_literals;

class TestGatewayConfig : public QObject {
    Q_OBJECT

private slots:
    void answersWithoutDigits();

private:
    QTemporaryDir m_dir;
};

// Controllers showing a fault text, under a good block check: each is said once in the log,
// counted as unanswered (so it goes offline), never published and never served over Modbus,
// while its neighbour on the same bus is read as usual.
void TestGatewayConfig::answersWithoutDigits() {
    struct Faulty {
        int address;
        const char* text; // from the sign on
        const char* said;
    };
    const Faulty faulty[] = {
        {3, " ----1", "PV answer rejected, value byte 9 '-' is no digit"},
        {5, "  1231", "PV answer rejected, value byte 9 ' ' is no digit"},
        {7, " \xFF\xFF\xFF\xFF" "1", "PV answer rejected, value byte 9 FF is no digit"},
        {9, " 1234/", "PV answer rejected, decimal count byte 13 '/' is no digit"},
    };
    std::vector<SimController> controllers{{1, -12.3, 25.0, 1}};
    std::map<int, SimFaults> faults;
    QString table = "[[bus.controller]]\naddress = 1\n";
    for (const Faulty& f : faulty) {
        controllers.push_back({f.address, 12.3, 25.0, 1});
        faults[f.address].valueText = f.text;
        table += QStringLiteral("[[bus.controller]]\naddress = %1\n").arg(f.address);
    }
    auto bus = StartBus(controllers, faults);
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber subscriber(broker.Port(), "orvelseries/#");
    QVERIFY(subscriber.IsConnected());
    const int modbusPort = FreeLoopbackPort();
    const QString path = WriteFile(m_dir, "digits.toml",
                                   QStringLiteral("[mqtt]\nport = %1\n[modbus]\nlisten = \"127.0.0.1:%2\"\n"
                                                  "[[bus]]\nname = \"line\"\ndevice = \"%3\"\ntimeout_ms = 50\n")
                                           .arg(broker.Port())
                                           .arg(modbusPort)
                                           .arg(QString::fromStdString(bus->DevicePath())) +
                                       table);
    auto gateway = StartGateway({"--config", path});

    MqttMessage reading;
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/line/01/pv"), kArrival, &reading));
    QCOMPARE(nlohmann::json::parse(reading.payload)["value"].get<double>(), -12.3);
    QString err;
    for (const Faulty& f : faulty) {
        const std::string name = QStringLiteral("orvelseries/line/%1/").arg(f.address, 2, 10, QChar('0')).toStdString();
        QVERIFY(subscriber.WaitFor(TopicSays(name + "availability", "offline"), kArrival));
        const QString said = QStringLiteral("<4>bus line: controller %1 (Controller %1) %2; not published")
                                 .arg(f.address, 2, 10, QChar('0'))
                                 .arg(f.said);
        QVERIFY2(WaitForError(*gateway, said, &err), qPrintable(err));
        QCOMPARE(err.count(said), 1); // once, not at every poll
    }
    // Another round of the whole bus, and still nothing of theirs.
    QVERIFY(bus->WaitForAnswers(bus->AnswersSent() + 12, 20s));
    for (const MqttMessage& m : subscriber.Messages()) {
        for (const Faulty& f : faulty) {
            const std::string name = QStringLiteral("orvelseries/line/%1/").arg(f.address, 2, 10, QChar('0')).toStdString();
            QVERIFY2(m.topic != name + "pv" && m.topic != name + "sv", m.topic.c_str());
        }
    }

    ModbusClient modbus(modbusPort);
    QVERIFY(modbus.connected);
    uint16_t registers[5] = {};
    QVERIFY(modbus.Read(1, registers));
    QCOMPARE(static_cast<int16_t>(registers[0]), int16_t{-123});
    for (const Faulty& f : faulty) {
        QVERIFY2(!modbus.Read(f.address, registers), qPrintable(QString::number(f.address)));
        QCOMPARE(errno, EMBXGTAR); // never online: no register holds a value of it
    }

    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
    QCOMPARE(gateway->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestGatewayConfig)
#include "tst_gateway_config.moc"
