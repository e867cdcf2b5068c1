// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway's commands from the broker and the readings it publishes, as a plant meets them:
// retained and malformed commands, floods of commands, payloads far too long, and steady
// controllers that should cost a few messages a minute.
#include <QTemporaryDir>
#include <QtTest>

#include "gateway_rig.h"

using namespace std::chrono_literals;

class TestGatewayCommands : public QObject {
    Q_OBJECT

private slots:
    void readingsConfig_data();
    void readingsConfig();

private:
    QTemporaryDir m_dir;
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

QTEST_GUILESS_MAIN(TestGatewayCommands)
#include "tst_gateway_commands.moc"
