// SPDX-License-Identifier: GPL-3.0-or-later
// The console (offscreen) with COM1 on a running gateway's share: it shows controller 07's PV and
// SV and sends a typed command while the gateway's readings of the same bus go on to mosquitto.
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include "console_rig.h"
#include "gateway_rig.h"
#include "reading_text.h"

using namespace std::chrono_literals;

class TestConsoleShare : public QObject {
    Q_OBJECT

private slots:
    void init() { ResetProgramState(); }
    void consoleBesideThePlant();
};

namespace {

// Ticks (as the console's timer would, without its 600 ms) until done says so or 20 s pass.
template <typename Done> bool TickUntil(CTestDlg& dlg, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        dlg.OnTimer(0);
        QTest::qWait(20);
    }
    return true;
}

int Readings(TestSubscriber& s) {
    const std::vector<MqttMessage> all = s.Messages();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](const MqttMessage& m) {
        return m.topic.ends_with("/07/pv") || m.topic.ends_with("/07/sv");
    }));
}

} // namespace

void TestConsoleShare::consoleBesideThePlant() {
    QTemporaryDir dir;
    TestBroker broker;
    QVERIFY(broker.Start());
    TestSubscriber readings(broker.Port(), "orvelseries/plant/line1/07/+");
    QVERIFY(readings.IsConnected());
    const std::unique_ptr<SimServer> bus = StartBus({{7, 23.5, 30.0, 1}});
    const int share = FreeLoopbackPort();
    const QString path = WriteFile(dir, "plant.toml",
                                   QStringLiteral("[gateway]\npublish = \"every\"\n[mqtt]\nport = %1\n"
                                                  "[[bus]]\nname = \"line1\"\ndevice = \"%2\"\n"
                                                  "share = \"127.0.0.1:%3\"\nshare_writes = true\n"
                                                  "[[bus.controller]]\naddress = 7\n")
                                       .arg(broker.Port())
                                       .arg(QString::fromStdString(bus->DevicePath()))
                                       .arg(share));
    const std::unique_ptr<QProcess> gateway = StartGateway({"--config", path});
    QVERIFY(readings.WaitFor(Topic("orvelseries/plant/line1/07/pv"), kArrival));

    ConsoleRig rig("tcp://127.0.0.1:" + std::to_string(share));
    CTestDlg& dlg = rig.Dlg();
    dlg.m_chkPnp->setChecked(false);
    rig.SetList("07*");
    const int before = Readings(readings);
    QVERIFY(TickUntil(dlg, [&] { return QByteArray(dlg.m_szPV) == "  23.5" && QByteArray(dlg.m_szSV) == "  30.0"; }));
    QVERIFY(rig.Shows(ROW_GREEN, PV_X, PV_Y, "  23.5"));
    QVERIFY(rig.Shows(ROW_RED, SV_X, SV_Y, "  30.0"));
    // The plant's readings of the same controller went on meanwhile.
    QVERIFY(QTest::qWaitFor([&] { return Readings(readings) > before + 4; }, 20000));

    // A typed command through the share: the write reaches the controller, and the gateway reads
    // SV again at once, so that MQTT shows what the technician set.
    dlg.m_chkAutoscan->setChecked(false);
    dlg.OnAutoscan();
    dlg.m_edtCommand->clear();
    dlg.m_edtCommand->insert(QString::fromStdString(WriteSvText(7, 425)));
    dlg.OnSend();
    QVERIFY2(dlg.m_edtResponse->text().startsWith("06 02 30 37 57 44"), qPrintable(dlg.m_edtResponse->text()));
    QCOMPARE(bus->WritesSeen(), uint64_t(1));
    QCOMPARE(bus->Controller(7).sv, 42.5);
    QVERIFY(readings.WaitFor(
        [](const MqttMessage& m) { return m.topic.ends_with("/07/sv") && m.payload.find("42.5") != std::string::npos; },
        kArrival));
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
}

QTEST_MAIN(TestConsoleShare)
#include "tst_console_share.moc"
