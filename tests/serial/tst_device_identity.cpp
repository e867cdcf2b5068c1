// SPDX-License-Identifier: GPL-3.0-or-later
// Which device sits behind a path after a loss: an adapter known by its serial number or the bus
// port it is plugged into (read from a sysfs tree made by the test), and a bare pseudo-terminal
// path that is never taken again.
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "device_identity.h"

namespace {

namespace fs = std::filesystem;

// A sysfs tree under root with ttyUSB0 on the USB device at bus port busPort, with that serial
// number (none when empty).
void MakeAdapter(const fs::path& root, const std::string& busPort, const std::string& serial) {
    const fs::path usb = root / "devices/pci0000:00/0000:00:14.0/usb1";
    const fs::path device = usb / busPort;
    const fs::path tty = device / (busPort + ":1.0") / "ttyUSB0";
    fs::create_directories(tty);
    std::ofstream(usb / "busnum") << "1\n";
    std::ofstream(device / "busnum") << "1\n";
    std::ofstream(device / "idVendor") << "0403\n";
    std::ofstream(device / "idProduct") << "6001\n";
    if (!serial.empty())
        std::ofstream(device / "serial") << serial << "\n";
    fs::create_directories(root / "class/tty/ttyUSB0");
    fs::create_directory_symlink(tty, root / "class/tty/ttyUSB0/device");
}

} // namespace

class TestDeviceIdentity : public QObject {
    Q_OBJECT

private slots:
    void adapterAtThePath_data();
    void adapterAtThePath();
    void barePseudoTerminalIsNeverReopened();
};

void TestDeviceIdentity::adapterAtThePath_data() {
    QTest::addColumn<QString>("portBefore");
    QTest::addColumn<QString>("serialBefore");
    QTest::addColumn<QString>("portAfter");
    QTest::addColumn<QString>("serialAfter");
    QTest::addColumn<bool>("same");
    QTest::newRow("same serial, plugged into another port") << "1-2" << "A10K3XQ" << "1-3" << "A10K3XQ" << true;
    QTest::newRow("another serial on the same port") << "1-2" << "A10K3XQ" << "1-2" << "FT9ZZ01" << false;
    QTest::newRow("no serial, same port") << "1-2.4" << "" << "1-2.4" << "" << true;
    QTest::newRow("no serial, another port") << "1-2.4" << "" << "1-2.1" << "" << false;
}

void TestDeviceIdentity::adapterAtThePath() {
    QFETCH(QString, portBefore);
    QFETCH(QString, serialBefore);
    QFETCH(QString, portAfter);
    QFETCH(QString, serialAfter);
    QFETCH(bool, same);
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    // The node's own name is what sysfs is looked up by; its kind does not matter here.
    fs::create_directories(root / "dev");
    const std::string node = (root / "dev/ttyUSB0").string();
    std::ofstream(node) << "";
    MakeAdapter(root / "before", portBefore.toStdString(), serialBefore.toStdString());
    MakeAdapter(root / "after", portAfter.toStdString(), serialAfter.toStdString());

    const std::string before = DeviceIdentity(node, (root / "before").string());
    QVERIFY(!before.empty());
    QVERIFY2(QString::fromStdString(before).contains(serialBefore.isEmpty() ? portBefore : serialBefore),
             before.c_str());
    const std::string refusal = ReopenRefusal(node, before, (root / "after").string());
    QCOMPARE(refusal.empty(), same);
    if (!same)
        QVERIFY2(refusal.find("another device now sits at " + node) == 0, refusal.c_str());
    // No record of the device then (a pseudo-terminal behind a link): nothing to compare.
    QCOMPARE(ReopenRefusal(node, std::string(), (root / "after").string()), std::string());
    QCOMPARE(DeviceIdentity((root / "dev/missing").string(), (root / "after").string()), std::string());
}

void TestDeviceIdentity::barePseudoTerminalIsNeverReopened() {
    QVERIFY(IsBarePseudoTerminal("/dev/pts/3"));
    QVERIFY(!IsBarePseudoTerminal("/dev/ttyUSB0"));
    const std::string refusal = ReopenRefusal("/dev/pts/3", std::string());
    QVERIFY2(refusal.find("/dev/pts/3 is gone") == 0, refusal.c_str());
    QVERIFY2(refusal.find("orvel-sim --link") != std::string::npos, refusal.c_str());

    // A link to a pseudo-terminal is resolved again: that is how a simulated bus is followed.
    QTemporaryDir dir;
    const std::string link = dir.filePath("bus").toStdString();
    QCOMPARE(symlink("/dev/pts/3", link.c_str()), 0);
    QVERIFY(!IsBarePseudoTerminal(link));
    QCOMPARE(ReopenRefusal(link, std::string()), std::string());
}

QTEST_APPLESS_MAIN(TestDeviceIdentity)
#include "tst_device_identity.moc"
