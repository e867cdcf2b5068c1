// SPDX-License-Identifier: GPL-3.0-or-later
// What a reload would do, from two configuration files read as the gateway reads them: the lines
// it logs and which buses keep polling, restart, start and stop.
#include <QTemporaryDir>
#include <QtTest>

#include "config.h"
#include "config_changes.h"

namespace {

// Checks how two gateway configurations are compared, one table row for each kind of edit. The
// rows build their texts from shared TOML pieces; compare() has Load write and parse both texts,
// passes the results to CompareConfigs and checks the log lines, the four bus lists and the three
// flags. String vectors are turned into QStringList on the way, so that QCOMPARE can hold them
// against the row's values.
QStringList Strings(const std::vector<std::string>& v) {
    QStringList out;
    for (const std::string& s : v)
        out << QString::fromStdString(s);
    return out;
}

// Two buses, a broker and Modbus: what every row starts from and changes a piece of.
const QString kGateway = QStringLiteral("[gateway]\nname = \"hall\"\n[mqtt]\nhost = \"127.0.0.1\"\nport = 1883\n"
                                        "[modbus]\nlisten = \"127.0.0.1:1502\"\n");
// The rows edit these pieces by replacing literal text. A replacement that finds nothing changes
// nothing, so rewording a piece means checking each row that searches in it.
const QString kLine1 = QStringLiteral("[[bus]]\nname = \"line1\"\ndevice = \"/dev/ttyUSB0\"\n"
                                      "[[bus.controller]]\naddress = 1\nname = \"Oven\"\n"
                                      "[[bus.controller]]\naddress = 3\n");
const QString kLine2 = QStringLiteral("[[bus]]\nname = \"line2\"\ndevice = \"/dev/ttyUSB1\"\n"
                                      "[[bus.controller]]\naddress = 5\n");
// Not part of the starting configuration; only the row that adds a bus appends it.
const QString kLine3 = QStringLiteral("[[bus]]\nname = \"line3\"\ndevice = \"/dev/ttyUSB2\"\n"
                                      "[[bus.controller]]\naddress = 7\n");

} // namespace

class TestConfigChanges : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs the two by name: compare() runs once for each row that compare_data() adds.
    void compare_data();
    void compare();

private:
    GatewayConfig Load(const QString& name, const QString& text);
    // Shared by all rows; each Load truncates and rewrites the file of the same name.
    QTemporaryDir m_dir;
};

GatewayConfig TestConfigChanges::Load(const QString& name, const QString& text) {
    const QString path = m_dir.filePath(name);
    QFile file(path);
    // The byte count is checked too, since a text cut short could still parse and be compared as
    // another configuration.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) != text.toUtf8().size())
        qFatal("cannot write %s", qPrintable(path));
    // Closing flushes QFile's buffer, so that LoadConfig, which opens the path itself, sees the
    // whole text.
    file.close();
    GatewayConfig config;
    std::string error;
    // Each row is meant to be a valid configuration, so a parse error is a mistake in the row and
    // ends the program with the parser's message.
    if (!LoadConfig(path.toStdString(), false, &config, &error))
        qFatal("%s", error.c_str());
    return config;
}

// Values are streamed in the order of the columns. Swapping two columns of the same type, such as
// kept and restarted, would still compile and run but check the wrong lists.
void TestConfigChanges::compare_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QStringList>("restarted");
    QTest::addColumn<QStringList>("started");
    QTest::addColumn<QStringList>("stopped");
    QTest::addColumn<bool>("broker");
    QTest::addColumn<bool>("modbusListen");
    QTest::addColumn<bool>("modbusSettings");
    const QString both = kGateway + kLine1 + kLine2;
    const QStringList none;

    // No lines are expected here, and compare() then also requires None() to be true.
    QTest::newRow("unchanged") << both << both << none << QStringList{"line1", "line2"} << none << none << none
                               << false << false << false;
    // Only the order differs: no bus is another bus for it.
    QTest::newRow("buses in another order") << both << kGateway + kLine2 + kLine1 << none
                                            << QStringList{"line2", "line1"} << none << none << none << false << false
                                            << false;
    // The log line carries the number of controllers and the device, both taken from the added
    // piece: one controller, on /dev/ttyUSB2.
    QTest::newRow("bus added") << both << both + kLine3 << QStringList{"bus line3 added (1 controller on /dev/ttyUSB2)"}
                               << QStringList{"line1", "line2"} << none << QStringList{"line3"} << none << false
                               << false << false;
    QTest::newRow("bus removed") << both << kGateway + kLine1 << QStringList{"bus line2 removed"}
                                 << QStringList{"line1"} << none << none << QStringList{"line2"} << false << false
                                 << false;
    // The same device under another name: every topic of it changes, so it stops and starts.
    QTest::newRow("bus renamed") << both << kGateway + kLine1 + QString(kLine2).replace("line2", "north")
                                 << QStringList{"bus line2 renamed to north"} << QStringList{"line1"} << none
                                 << QStringList{"north"} << QStringList{"line2"} << false << false << false;
    // Another name and another device: nothing ties the two together.
    QTest::newRow("bus replaced") << both
                                  << kGateway + kLine1 +
                                         QString(kLine2).replace("line2", "north").replace("ttyUSB1", "ttyUSB9")
                                  << QStringList{"bus north added (1 controller on /dev/ttyUSB9)", "bus line2 removed"}
                                  << QStringList{"line1"} << none << QStringList{"north"} << QStringList{"line2"}
                                  << false << false << false;
    // The shared device /dev/ttyUSB1 still ties the two buses together although the speed differs.
    // The speed line uses the new name, and 9600 is the value of a file that gives none. The bus
    // counts as stopped and started, not as restarted.
    QTest::newRow("renamed with a new speed")
        << both
        << kGateway + kLine1 +
               QString(kLine2).replace("line2", "north").replace("ttyUSB1\"\n", "ttyUSB1\"\nspeed = 19200\n")
        << QStringList{"bus line2 renamed to north", "bus north: speed 9600 -> 19200"} << QStringList{"line1"} << none
        << QStringList{"north"} << QStringList{"line2"} << false << false << false;
    // The text ends inside line2, so the appended controller table belongs to that bus. Without a
    // name of its own the controller is logged as "Controller 09", and only line2 restarts.
    QTest::newRow("controller added") << both << both + "[[bus.controller]]\naddress = 9\n"
                                      << QStringList{"bus line2: controller 09 added (\"Controller 09\")"}
                                      << QStringList{"line1"} << QStringList{"line2"} << none << none << false << false
                                      << false;
    // The removed text must match the end of kLine1 exactly; address 1 remains, so the bus
    // restarts with one controller instead of stopping.
    QTest::newRow("controller removed") << both << kGateway + QString(kLine1).remove("[[bus.controller]]\naddress = 3\n") + kLine2
                                        << QStringList{"bus line1: controller 03 removed"} << QStringList{"line2"}
                                        << QStringList{"line1"} << none << none << false << false << false;
    // Three differences on one controller give three lines but a single restart. The lines come as
    // name, max, allow_write, although the file gives allow_write before max.
    QTest::newRow("controller renamed and bounded")
        << both
        << kGateway + QString(kLine1).replace("name = \"Oven\"\n", "name = \"Kiln\"\nallow_write = true\nmax = 300\n") +
               kLine2
        << QStringList{"bus line1: controller 01 renamed \"Oven\" -> \"Kiln\"", "bus line1: controller 01 max 9999 -> 300",
                       "bus line1: controller 01 allow_write false -> true"}
        << QStringList{"line2"} << QStringList{"line1"} << none << none << false << false << false;
    // Both keys are put right after the device line, ahead of the controller table, so that TOML
    // reads them as the bus's own.
    QTest::newRow("speed and parity changed")
        << both << kGateway + kLine1 + QString(kLine2).replace("ttyUSB1\"\n", "ttyUSB1\"\nspeed = 4800\nparity = \"even\"\n")
        << QStringList{"bus line2: speed 9600 -> 4800", "bus line2: parity \"none\" -> \"even\""} << QStringList{"line1"}
        << QStringList{"line2"} << none << none << false << false << false;
    // The broker elsewhere: a new connection, and the buses poll on.
    QTest::newRow("broker changed") << both << QString(both).replace("port = 1883", "port = 1884")
                                    << QStringList{"mqtt.port 1883 -> 1884"} << QStringList{"line1", "line2"} << none
                                    << none << none << true << false << false;
    // The gateway's name is in its status topic and its last will.
    // Every topic of every bus begins with the prefix and the gateway's name.
    QTest::newRow("gateway renamed") << both << QString(both).replace("\"hall\"", "\"yard\"")
                                     << QStringList{"gateway.name \"hall\" -> \"yard\""}
                                     << none << QStringList{"line1", "line2"} << none << none << true << false << false;
    // The new key follows the port and so still falls in the mqtt table. The old value in the line
    // is the default prefix. Both buses restart and the broker flag is set, as for a renamed
    // gateway.
    QTest::newRow("topic prefix changed")
        << both << QString(both).replace("port = 1883\n", "port = 1883\ntopic_prefix = \"plant\"\n")
        << QStringList{"mqtt.topic_prefix \"orvelseries\" -> \"plant\""} << none << QStringList{"line1", "line2"} << none
        << none << true << false << false;
    // Only the listen flag is set: the buses keep polling and the broker connection is not
    // touched.
    QTest::newRow("modbus port changed") << both << QString(both).replace("1502", "1503")
                                         << QStringList{"modbus.listen \"127.0.0.1:1502\" -> \"127.0.0.1:1503\""}
                                         << QStringList{"line1", "line2"} << none << none << none << false << true
                                         << false;
    // With the whole table gone the new value is logged as off, without quotes, and it counts as a
    // change of listen, not of the settings.
    QTest::newRow("modbus off") << both << QString(both).remove("[modbus]\nlisten = \"127.0.0.1:1502\"\n")
                                << QStringList{"modbus.listen \"127.0.0.1:1502\" -> off"}
                                << QStringList{"line1", "line2"} << none << none << none << false << true << false;
    // The reverse of the two rows above: the limit falls from the default 16 to 4 while the
    // address stays, so only modbusSettings is set.
    QTest::newRow("modbus max clients") << both << QString(both).replace("1502\"\n", "1502\"\nmax_clients = 4\n")
                                        << QStringList{"modbus.max_clients 16 -> 4"} << QStringList{"line1", "line2"}
                                        << none << none << none << false << false << true;
}

void TestConfigChanges::compare() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, restarted);
    QFETCH(QStringList, started);
    QFETCH(QStringList, stopped);
    QFETCH(bool, broker);
    QFETCH(bool, modbusListen);
    QFETCH(bool, modbusSettings);
    // C++ leaves open which Load runs first; with a file name each, the order does not matter.
    const ConfigChanges c = CompareConfigs(Load("before.toml", before), Load("after.toml", after));
    QCOMPARE(Strings(c.lines), lines);
    // Ties the summary to the log: a reload that logs nothing must count as no change, which
    // includes buses merely listed in another order.
    QCOMPARE(c.None(), lines.isEmpty());
    // The lists are compared in order. With the buses swapped, line2 is expected before line1, as
    // in the new file.
    QCOMPARE(Strings(c.keptBuses), kept);
    QCOMPARE(Strings(c.restartedBuses), restarted);
    QCOMPARE(Strings(c.startedBuses), started);
    QCOMPARE(Strings(c.stoppedBuses), stopped);
    QCOMPARE(c.broker, broker);
    QCOMPARE(c.modbusListen, modbusListen);
    QCOMPARE(c.modbusSettings, modbusSettings);
}

// Runs without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(TestConfigChanges)
#include "tst_config_changes.moc"
