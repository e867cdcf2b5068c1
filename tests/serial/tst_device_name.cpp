// SPDX-License-Identifier: GPL-3.0-or-later
// Device names: local paths, network devices, and the slips a user makes typing one.
#include <QtTest>

#include "device_name.h"

// Checks that device names parse into their parts and turn back into text, and that malformed ones
// are turned down with a useful sentence. QtTest calls each test once for each row its _data
// partner adds. An accepted row goes through ParseDeviceName into a DeviceName and out again
// through DeviceNameText; a refused row is judged by its error sentence alone. Rows share no
// state, since each call makes its own DeviceName and error string.
class TestDeviceName : public QObject {
    Q_OBJECT

private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
};

void TestDeviceName::accepted_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("pathOrHost");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("text");
    const int local = static_cast<int>(DeviceName::Kind::Local);
    const int tcp = static_cast<int>(DeviceName::Kind::Tcp);
    const int rfc = static_cast<int>(DeviceName::Kind::Rfc2217);
    QTest::newRow("device path") << "/dev/ttyUSB0" << local << "/dev/ttyUSB0" << 0 << "/dev/ttyUSB0";
    // A colon alone does not make a network name: without "://" the "1" stays part of the path and
    // the port stays 0.
    QTest::newRow("relative path with a colon") << "bus:1" << local << "bus:1" << 0 << "bus:1";
    QTest::newRow("raw, IPv4") << "tcp://10.0.0.5:4001" << tcp << "10.0.0.5" << 4001 << "tcp://10.0.0.5:4001";
    QTest::newRow("raw, host name") << "tcp://box-3.plant:23" << tcp << "box-3.plant" << 23 << "tcp://box-3.plant:23";
    QTest::newRow("rfc2217, highest port") << "rfc2217://10.0.0.5:65535" << rfc << "10.0.0.5" << 65535
                                           << "rfc2217://10.0.0.5:65535";
    // The brackets only fence the host off from the port: the host is kept as ::1, and
    // DeviceNameText has to put them back.
    QTest::newRow("IPv6 in brackets") << "tcp://[::1]:4001" << tcp << "::1" << 4001 << "tcp://[::1]:4001";
    QTest::newRow("rfc2217, IPv6") << "rfc2217://[fe80::1%eth0]:7000" << rfc << "fe80::1%eth0" << 7000
                                   << "rfc2217://[fe80::1%eth0]:7000";
}

void TestDeviceName::accepted() {
    QFETCH(QString, name);
    QFETCH(int, kind);
    QFETCH(QString, pathOrHost);
    QFETCH(int, port);
    QFETCH(QString, text);
    DeviceName device;
    std::string error;
    QVERIFY2(ParseDeviceName(name.toStdString(), &device, &error), error.c_str());
    QCOMPARE(static_cast<int>(device.kind), kind);
    // Relies on Kind::Local being 0; with another value the local rows would compare the host
    // instead of the path.
    QCOMPARE(QString::fromStdString(kind == 0 ? device.path : device.host), pathOrHost);
    QCOMPARE(int{device.port}, port);
    QCOMPARE(QString::fromStdString(DeviceNameText(device)), text);
    // The quick look at the name has to agree with the full parse about what is local.
    QCOMPARE(LooksLikeNetworkDevice(name.toStdString()), kind != 0);
}

void TestDeviceName::refused_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("words"); // each must be in the sentence
    QTest::newRow("socket scheme") << "socket://10.0.0.5:4001"
                                   << QStringList{"\"socket://\"", "tcp://HOST:PORT", "rfc2217://HOST:PORT"};
    QTest::newRow("mqtt scheme") << "mqtt://broker:1883" << QStringList{"\"mqtt://\"", "local path"};
    QTest::newRow("scheme in capitals") << "TCP://10.0.0.5:4001" << QStringList{"\"TCP://\""};
    QTest::newRow("no port") << "tcp://10.0.0.5" << QStringList{"no port"};
    // A colon with nothing after it counts as a bad port, quoted as empty, unlike the row above
    // where the colon is missing.
    QTest::newRow("empty port") << "tcp://10.0.0.5:" << QStringList{"\"\"", "1 to 65535"};
    QTest::newRow("port zero") << "rfc2217://10.0.0.5:0" << QStringList{"\"0\"", "1 to 65535"};
    QTest::newRow("port too high") << "tcp://10.0.0.5:65536" << QStringList{"\"65536\""};
    // Number parsers such as strtol take "+23" as 23, so the digits need a check of their own.
    QTest::newRow("port with a sign") << "tcp://10.0.0.5:+23" << QStringList{"\"+23\""};
    QTest::newRow("port not a number") << "tcp://10.0.0.5:telnet" << QStringList{"\"telnet\""};
    QTest::newRow("empty host") << "tcp://:4001" << QStringList{"no host"};
    QTest::newRow("empty brackets") << "tcp://[]:4001" << QStringList{"no host"};
    // Host and port are both missing here, and the sentence must name the port.
    QTest::newRow("nothing after the scheme") << "rfc2217://" << QStringList{"no port"};
    // Splitting at the last colon would give host ::1 and port 4001; the name must be refused all
    // the same.
    QTest::newRow("IPv6 without brackets") << "tcp://::1:4001" << QStringList{"brackets"};
    QTest::newRow("bracket never closed") << "tcp://[::1:4001" << QStringList{"']'"};
    QTest::newRow("brackets without port") << "tcp://[::1]" << QStringList{"no port"};
    QTest::newRow("a path after the port") << "tcp://10.0.0.5:4001/x" << QStringList{"\"4001/x\""};
    QTest::newRow("user part") << "tcp://me@10.0.0.5:4001" << QStringList{"no host name"};
}

void TestDeviceName::refused() {
    QFETCH(QString, name);
    QFETCH(QStringList, words);
    DeviceName device;
    std::string error;
    QVERIFY(!ParseDeviceName(name.toStdString(), &device, &error));
    const QString sentence = QString::fromStdString(error);
    // The whole name is in the sentence, so a bare 65536 would be found there anyway; the
    // quotation marks inside the expected words make the faulty part stand by itself.
    QVERIFY2(sentence.contains(name), qPrintable(sentence));
    for (const QString& word : words) {
        QVERIFY2(sentence.contains(word), qPrintable(sentence + " lacks " + word));
    }
}

QTEST_APPLESS_MAIN(TestDeviceName)
#include "tst_device_name.moc"
