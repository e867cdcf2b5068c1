// SPDX-License-Identifier: GPL-3.0-or-later
// The port settings dialog on its own, and as the main dialog applies it: a confirmed change
// reopens the link, anything else leaves the link and the poll cycle alone.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <cerrno>
#include <cstring>

#include "com_map.h"
#include "console_fixture.h"
#include "panel_widget.h"
#include "port_settings.h"
#include "serial_port.h"
#include "setup_dlg.h"
#include "main_dialog.h"

namespace {

// The lists in the order the dialog fills them.
const QStringList kLists = {QStringLiteral("IDC_PORT"), QStringLiteral("IDC_SPEED"),
                            QStringLiteral("IDC_PARITY"), QStringLiteral("IDC_DATABITS"),
                            QStringLiteral("IDC_STOPBITS")};

// Lists the positions in the order of kLists, which puts parity before data bits, so index i here,
// in kLists and in the test rows means the same setting. Being a template, it reads the dialog and
// the main window alike, as both have members of these names.
template <typename Settings> QList<int> Positions(const Settings& s) {
    return {s.m_nPort, s.m_nSpeed, s.m_nParity, s.m_nDataBits, s.m_nStopBits};
}

// The inverse of Positions(): p must hold five entries in the same order, since each is read by
// index without a look at the size.
template <typename Settings> void SetPositions(Settings& s, const QList<int>& p) {
    s.m_nPort = p[0];
    s.m_nSpeed = p[1];
    s.m_nParity = p[2];
    s.m_nDataBits = p[3];
    s.m_nStopBits = p[4];
}

// Picks as "IDC_SPEED=8", made in the given order, the way a user moves a list's selection.
void Pick(QDialog* dlg, const QStringList& picks) {
    // The order matters and a list may come up more than once: "IDC_SPEED=8" followed by
    // "IDC_SPEED=6" leaves the speed at 6.
    for (const QString& pick : picks) {
        const QStringList parts = pick.split(QLatin1Char('='));
        auto* list = dlg->findChild<QComboBox*>(parts[0]);
        // On a wrong name this marks the test as failed but returns from Pick() only; the caller
        // still goes on, and so still gets to close its dialog.
        QVERIFY2(list, qPrintable(parts[0]));
        list->setCurrentIndex(parts[1].toInt());
    }
}

// Entries in list order, so that comparing with a table checks order and count as well as wording.
QStringList Texts(const QComboBox* list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->itemText(i);
    return texts;
}

// The same form for the constant tables the lists are compared with; N is deduced, so tables of
// different lengths all fit.
template <size_t N> QStringList Texts(const std::array<const char*, N>& table) {
    QStringList texts;
    for (const char* text : table)
        texts << QString::fromLatin1(text);
    return texts;
}

// True when COM<port> cannot be had because a port of this process holds it.
bool Held(int port) {
    // The probe opens the port for real and sets its line up as 9600 8N1. A null result does not
    // tell why the open failed, so the answer means "held" only for a number whose device exists,
    // as COM1 and COM2 do in panelClickApplies().
    CSerialPort probe;
    return probe.Open(port, 9600, 8, 0, 0) == nullptr;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs each test once per row of the
// function with the same name and "_data" at its end.
class TestSettingsDialog : public QObject {
    Q_OBJECT
private slots:
    // Runs before every row, so a device path set by one row is gone before the next one starts.
    void init() { ResetComDevicePaths(); }

    void listsLabelsAndTooltips();
    void tooltipNamesDevice_data();
    void tooltipNamesDevice();
    void showsAndHandsBack_data();
    void showsAndHandsBack();
    void panelClickApplies_data();
    void panelClickApplies();
};

void TestSettingsDialog::tooltipNamesDevice_data() {
    // Counted from 1, as the user names ports; the position in the list is one less.
    QTest::addColumn<int>("com");
    QTest::addColumn<QString>("device"); // as --com N=DEVICE gives it
    QTest::newRow("local adapter") << 2 << "/dev/serial/by-id/usb-RS485-if00-port0";
    QTest::newRow("raw TCP") << 4 << "tcp://10.0.0.5:4001";
    QTest::newRow("RFC 2217, IPv6") << 7 << "rfc2217://[fd00::5]:4002";
}

// Whatever stands behind a COM number, a device server's address too, is shown as given; the
// other numbers keep their own.
void TestSettingsDialog::tooltipNamesDevice() {
    QFETCH(int, com);
    QFETCH(QString, device);
    // Has to come before the dialog is made: the dialog is never shown here, so its tooltips are
    // already in place after construction.
    QVERIFY(SetComDevicePath(com, device.toStdString()));
    CSetupDlg dlg;
    auto* port = dlg.findChild<QComboBox*>(QStringLiteral("IDC_PORT"));
    // Makes sure that at least one entry follows the changed one, so that the loop also sees an
    // untouched neighbour behind it. For COM7 that takes eight entries.
    QVERIFY(port->count() > com);
    for (int i = 0; i < port->count(); ++i) {
        const QString tip = port->itemData(i, Qt::ToolTipRole).toString();
        // COM numbers start at 1 and ttyS numbers at 0. With com = 4, position 3 must show the
        // given address, while position 4, which is COM5, keeps /dev/ttyS4.
        QCOMPARE(tip, i == com - 1 ? device : QStringLiteral("/dev/ttyS%1").arg(i));
    }
}

void TestSettingsDialog::listsLabelsAndTooltips() {
    // COM3 is position 2 in the port list, the one entry whose tooltip differs below.
    SetComDevicePath(3, "/dev/ttyUSB0");
    CSetupDlg dlg;
    dlg.show();
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Setup RS232C/RS485"));
    QCOMPARE(dlg.findChild<QGroupBox*>()->title(), QStringLiteral("RS232C"));

    // Same order as kLists, so that one index picks both the list and its table.
    const QStringList expected[] = {Texts(kPortTexts), Texts(kSpeedTexts), Texts(kParityTexts),
                                    Texts(kDataBitsTexts), Texts(kStopBitsTexts)};
    // The lists are compared with the very tables they are meant to show, so a speed lost from the
    // table would go unnoticed there. The count and both ends are therefore pinned on their own.
    QCOMPARE(expected[1].size(), 15);
    QCOMPARE(expected[1].first(), QStringLiteral("110"));
    QCOMPARE(expected[1].last(), QStringLiteral("256000"));
    for (int i = 0; i < kLists.size(); ++i)
        QCOMPARE(Texts(dlg.findChild<QComboBox*>(kLists[i])), expected[i]);

    auto* port = dlg.findChild<QComboBox*>(QStringLiteral("IDC_PORT"));
    for (int i = 0; i < port->count(); ++i) {
        const QString tip = port->itemData(i, Qt::ToolTipRole).toString();
        QCOMPARE(tip, i == 2 ? QStringLiteral("/dev/ttyUSB0") : QStringLiteral("/dev/ttyS%1").arg(i));
    }

    // Each list stands beside its label, in the same row.
    const QStringList labels = {QStringLiteral("Port :"), QStringLiteral("Speed :"),
                                QStringLiteral("Parity :"), QStringLiteral("Data :"),
                                QStringLiteral("Stop :")};
    for (int i = 0; i < labels.size(); ++i) {
        QLabel* label = nullptr;
        for (QLabel* l : dlg.findChildren<QLabel*>())
            if (l->text() == labels[i])
                label = l;
        QVERIFY2(label, qPrintable(labels[i]));
        const QRect list = dlg.findChild<QComboBox*>(kLists[i])->geometry();
        // The label must end left of the list, and its middle must lie within the list's height.
        // Equal tops are not asked for, since the two may differ in height.
        QVERIFY(label->geometry().right() < list.left());
        QVERIFY(label->geometry().center().y() >= list.top() &&
                label->geometry().center().y() <= list.bottom());
    }

    // Tab order: the lists as filled, then OK and Cancel; OK is the default button.
    auto* ok = dlg.findChild<QPushButton*>(QStringLiteral("IDOK"));
    auto* cancel = dlg.findChild<QPushButton*>(QStringLiteral("IDCANCEL"));
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    QVERIFY(ok->isDefault());
    QList<QWidget*> chain;
    QWidget* w = port;
    // Seven stops: five lists and two buttons. The step to the next widget after each stop keeps
    // the same one from being taken twice.
    for (int i = 0; i < 7; ++i, w = w->nextInFocusChain()) {
        // The focus chain also links widgets that Tab passes over, such as the labels.
        while (w->focusPolicy() == Qt::NoFocus)
            w = w->nextInFocusChain();
        chain << w;
    }
    QCOMPARE(chain,
             (QList<QWidget*>{port, dlg.findChild<QComboBox*>(kLists[1]),
                              dlg.findChild<QComboBox*>(kLists[2]), dlg.findChild<QComboBox*>(kLists[3]),
                              dlg.findChild<QComboBox*>(kLists[4]), ok, cancel}));
    QCOMPARE(dlg.focusWidget(), port);
}

void TestSettingsDialog::showsAndHandsBack_data() {
    QTest::addColumn<QList<int>>("given"); // port, speed, parity, data bits, stop bits
    QTest::addColumn<QStringList>("picks");
    QTest::addColumn<QString>("end"); // OK, Enter, Cancel, Escape
    // Texts on display before the picks are made, which shows how the given positions were taken
    // up.
    QTest::addColumn<QStringList>("shown");
    // The dialog's own members once it has closed, whichever way it ended.
    QTest::addColumn<QList<int>>("after");
    QTest::addColumn<int>("result");

    const QList<int> defaults = {0, 6, 0, 1, 0};
    const QStringList defaultTexts = {"COM1", "9600", "None", "8-bit", "1-bit"};
    const int ok = QDialog::Accepted, cancel = QDialog::Rejected;
    QTest::newRow("defaults shown, OK")
        << defaults << QStringList() << "OK" << defaultTexts << defaults << ok;
    QTest::newRow("every list changed, OK")
        << defaults
        << QStringList{"IDC_PORT=7", "IDC_SPEED=14", "IDC_PARITY=2", "IDC_DATABITS=0", "IDC_STOPBITS=1"}
        << "OK" << defaultTexts << QList<int>{7, 14, 2, 0, 1} << ok;
    // Position 0 is a real choice and must come back as 0, not as "nothing selected", which is -1.
    // The stop bits need no pick because the defaults already have them at 0.
    QTest::newRow("first positions, Enter")
        << defaults << QStringList{"IDC_PORT=0", "IDC_SPEED=0", "IDC_PARITY=0", "IDC_DATABITS=0"} << "Enter"
        << defaultTexts << QList<int>{0, 0, 0, 0, 0} << ok;
    // The lists have moved by the time Cancel is pressed, but the members must still hold what was
    // given.
    QTest::newRow("changed, Cancel") << defaults << QStringList{"IDC_PORT=3", "IDC_SPEED=0"} << "Cancel"
                                     << defaultTexts << defaults << cancel;
    QTest::newRow("changed, Escape") << defaults << QStringList{"IDC_STOPBITS=1"} << "Escape" << defaultTexts
                                     << defaults << cancel;
    QTest::newRow("last positions shown")
        << QList<int>{7, 14, 2, 0, 1} << QStringList() << "OK"
        << QStringList{"COM8", "256000", "Even", "7-bit", "2-bit"} << QList<int>{7, 14, 2, 0, 1} << ok;
    QTest::newRow("-1 selects nothing")
        << QList<int>{-1, -1, -1, -1, -1} << QStringList() << "OK" << QStringList{"", "", "", "", ""}
        << QList<int>{-1, -1, -1, -1, -1} << ok;
    // Each value is one past its list's end: the speeds run from 0 to 14, so 15 is the first that
    // does not exist. OK then hands back -1, the position of an empty selection, and not the
    // number given.
    QTest::newRow("a position past the list selects nothing")
        << QList<int>{8, 15, 3, 2, 2} << QStringList() << "OK" << QStringList{"", "", "", "", ""}
        << QList<int>{-1, -1, -1, -1, -1} << ok;
}

void TestSettingsDialog::showsAndHandsBack() {
    QFETCH(QList<int>, given);
    QFETCH(QStringList, picks);
    QFETCH(QString, end);
    QFETCH(QStringList, shown);
    QFETCH(QList<int>, after);
    QFETCH(int, result);

    CSetupDlg dlg;
    // A new dialog selects nothing until its owner gives it positions.
    QCOMPARE(Positions(dlg), (QList<int>{-1, -1, -1, -1, -1}));
    // Set before show(): the lists must display these positions once the dialog is up.
    SetPositions(dlg, given);
    dlg.show();
    QStringList texts;
    for (const QString& name : kLists)
        texts << dlg.findChild<QComboBox*>(name)->currentText();
    QCOMPARE(texts, shown);

    Pick(&dlg, picks);
    // OK and Cancel are clicked, but Enter and Escape go to the port list, which has to let them
    // through to the dialog.
    if (end == QLatin1String("OK"))
        dlg.findChild<QPushButton*>(QStringLiteral("IDOK"))->click();
    else if (end == QLatin1String("Cancel"))
        dlg.findChild<QPushButton*>(QStringLiteral("IDCANCEL"))->click();
    else
        QTest::keyClick(dlg.findChild<QComboBox*>(QStringLiteral("IDC_PORT")),
                        end == QLatin1String("Enter") ? Qt::Key_Return : Qt::Key_Escape);
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), result);
    QCOMPARE(Positions(dlg), after);
}

void TestSettingsDialog::panelClickApplies_data() {
    QTest::addColumn<bool>("autoscan");
    QTest::addColumn<QStringList>("picks");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QList<int>>("settings"); // port, speed, parity, data bits, stop bits afterwards
    QTest::addColumn<QString>("box");         // the failure message, if any
    // At 0 the two columns after it are not looked at, which is why those rows carry zeros there.
    QTest::addColumn<int>("line"); // terminal the port is open on afterwards: 1, 2, or 0 for closed
    QTest::addColumn<uint>("speed");
    QTest::addColumn<uint>("frame"); // data bits, parity and stop bits of that terminal

    const QList<int> defaults = {0, 6, 0, 1, 0};
    const uint frame8N1 = CS8;
    QTest::newRow("Cancel after a change")
        << true << QStringList{"IDC_SPEED=8"} << false << defaults << "" << 1 << uint(B9600) << frame8N1;
    QTest::newRow("OK without a change")
        << true << QStringList() << true << defaults << "" << 1 << uint(B9600) << frame8N1;
    // What counts is where the lists end up: speed 6 to 8 and back to 6 is no change, so the link
    // must not be reopened.
    QTest::newRow("OK after changing and changing back")
        << true << QStringList{"IDC_SPEED=8", "IDC_PARITY=1", "IDC_SPEED=6", "IDC_PARITY=0"} << true
        << defaults << "" << 1 << uint(B9600) << frame8N1;
    QTest::newRow("OK with a new speed") << true << QStringList{"IDC_SPEED=8"} << true
                                         << QList<int>{0, 8, 0, 1, 0} << "" << 1 << uint(B19200) << frame8N1;
    QTest::newRow("OK with a new speed, Autoscan off")
        << false << QStringList{"IDC_SPEED=12"} << true << QList<int>{0, 12, 0, 1, 0} << "" << 1
        << uint(B115200) << frame8N1;
    // A pseudo-terminal always keeps 8 bits without parity; the stop bits show.
    QTest::newRow("OK with 7E2") << true << QStringList{"IDC_PARITY=2", "IDC_DATABITS=0", "IDC_STOPBITS=1"}
                                 << true << QList<int>{0, 6, 2, 0, 1} << "" << 1 << uint(B9600)
                                 << uint(CS8 | CSTOPB);
    QTest::newRow("OK with COM2") << true << QStringList{"IDC_PORT=1"} << true << QList<int>{1, 6, 0, 1, 0}
                                  << "" << 2 << uint(B9600) << frame8N1;
    // The new settings are kept although the port cannot be opened; the dialog does not fall back
    // to COM1.
    QTest::newRow("OK with COM8, which is missing")
        << true << QStringList{"IDC_PORT=7"} << true << QList<int>{7, 6, 0, 1, 0} << "COM8 can't open!" << 0
        << 0u << 0u;
    QTest::newRow("OK with COM8, which is missing, Autoscan off")
        << false << QStringList{"IDC_PORT=7"} << true << QList<int>{7, 6, 0, 1, 0} << "COM8 can't open!" << 0
        << 0u << 0u;
}

void TestSettingsDialog::panelClickApplies() {
    QFETCH(bool, autoscan);
    QFETCH(QStringList, picks);
    QFETCH(bool, ok);
    QFETCH(QList<int>, settings);
    QFETCH(QString, box);
    QFETCH(int, line);
    QFETCH(uint, speed);
    QFETCH(uint, frame);

    // Two terminals, so that a move to COM2 can be told from a reopen of COM1, and the release of
    // COM1 can be checked.
    TerminalLine line1, line2;
    SetComDevicePath(1, line1.Path());
    SetComDevicePath(2, line2.Path());
    SetComDevicePath(8, MissingDevicePath());
    Journal journal; // outlives the dialog, which reports to it up to its end
    CTestDlg dlg;
    StartConsole(dlg);
    QVERIFY(dlg.m_port.IsOpen());
    if (!autoscan)
        QTest::mouseClick(dlg.m_chkAutoscan, Qt::LeftButton);
    dlg.m_report.m_pJournal = &journal;
    // Gives the address list one entry, which must outlast a reopen.
    dlg.m_cmbAddress->addItem(QStringLiteral("03"));
    // 03's values on the panel, as its answers would have left them.
    std::strcpy(dlg.m_szPV, "  24.6");
    std::strcpy(dlg.m_szSV, "  30.0");
    // A walk far from 03, so that the cycle leaves the list alone while the dialog is open,
    // and a state that a reopen would reset.
    dlg.m_byScanAddr = 50;
    // A reopen sets this to -1 and the walk to 0, so 50 in both tells a link left alone from one
    // started afresh.
    dlg.m_cCurAddr = 50;

    QList<int> shown;
    BoxSeen failure;
    ModalDriver driver;
    // The steps must be in place before the click on the panel, because that click returns only
    // after the dialogs it opens have closed.
    driver.Then(
        "settings dialog, with a tick under it while polling",
        [&] { return ModalOf<CSetupDlg>() && (!autoscan || dlg.m_byScanAddr > 50); },
        [&] {
            CSetupDlg* setup = ModalOf<CSetupDlg>();
            // Read before the picks: these are the positions the main dialog handed over.
            shown = Positions(*setup);
            Pick(setup, picks);
            setup->findChild<QPushButton*>(ok ? QStringLiteral("IDOK") : QStringLiteral("IDCANCEL"))->click();
        });
    // Added only where a box is expected; a step that waits for a box that never comes would keep
    // Finished() false.
    if (!box.isEmpty())
        driver.Then(
            "failure box", [] { return ModalOf<QMessageBox>() != nullptr; },
            [&] { RecordAndClose(ModalOf<QMessageBox>(), dlg, &failure); });
    QTest::mouseClick(dlg.m_stcPanel, Qt::LeftButton, Qt::NoModifier, QPoint(100, 80));

    QVERIFY2(driver.Finished(), qPrintable(driver.Pending()));
    QCOMPARE(shown, (QList<int>{0, 6, 0, 1, 0}));
    QCOMPARE(Positions(dlg), settings);
    // Follows from the values alone. Changing back to {0, 6, 0, 1, 0} counts as no reopen, while
    // COM8 counts as one even though its open fails.
    const bool reopened = settings != shown;
    // No event loop runs between the end of the click and this check, so a restarted poll timer
    // cannot have moved the walk on from 0 yet.
    QCOMPARE(dlg.m_byScanAddr == 0, reopened);
    QCOMPARE(dlg.IsPolling(), autoscan);
    QCOMPARE(dlg.m_chkAutoscan->isChecked(), autoscan);
    QCOMPARE(dlg.m_btnSend->isEnabled(), !autoscan);
    // New settings may reach other controllers: nothing of 03 stays on the panel.
    QCOMPARE(QByteArray(dlg.m_szPV), reopened ? QByteArray() : QByteArray("  24.6"));
    QCOMPARE(QByteArray(dlg.m_szSV), reopened ? QByteArray() : QByteArray("  30.0"));
    const QString caption = QStringLiteral("Orvel(N) Series RS485 test app.");
    QCOMPARE(dlg.windowTitle(), line != 0 ? caption
                                          : QStringLiteral("COM8 can't open: %1 (%2) \u2014 %3")
                                                .arg(QString::fromLocal8Bit(std::strerror(ENOENT)),
                                                     QString::fromStdString(MissingDevicePath()), caption));
    if (reopened) {
        QCOMPARE(dlg.m_cCurAddr, int8_t(-1));
        QCOMPARE(dlg.m_byListCount, uint8_t(0));
        // The entry 03 stays in the list although the polling state starts over.
        QCOMPARE(dlg.m_cmbAddress->count(), 1);
    } else {
        // The walk went on from 50 under the dialog and was not sent back to its start.
        QVERIFY(dlg.m_byScanAddr >= 50);
    }

    QCOMPARE(failure.seen, !box.isEmpty());
    if (failure.seen) {
        QCOMPARE(failure.text, box);
        // Unlike at start-up, where the timer already ticks while the box is up.
        QVERIFY(!failure.polling); // no tick under the box of a reopen
        QVERIFY(!failure.portOpen);
    }
    QCOMPARE(dlg.m_port.IsOpen(), line != 0);
    if (line != 0) {
        const termios tio = (line == 1 ? line1 : line2).Settings();
        QCOMPARE(uint(cfgetospeed(&tio)), speed);
        // PARODD is in the mask so that odd parity could not pass for even.
        QCOMPARE(uint(tio.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB)), frame);
    }
    // With Autoscan off nothing is asked, so there would be no record to wait for.
    if (line == 0 && autoscan) {
        // The cycle goes on, and what it asks is on record as never sent, with the reason.
        Transaction t;
        // Read() comes first, so the verdict is taken only from a record that was really read;
        // until the first one is there, the check is simply repeated.
        QTRY_VERIFY_WITH_TIMEOUT(journal.Read(journal.Newest(), t) && VerdictOf(t) == TransactionVerdict::NotSent, 5000);
        QCOMPARE(QByteArray(VerdictName(VerdictOf(t))), QByteArray("not sent"));
        QCOMPARE(QByteArray(t.notSent), "COM8 can't open: " + QByteArray(std::strerror(ENOENT)));
    }
    // Last, since a probe that gets a terminal sets it up its own way.
    QCOMPARE(Held(1), line == 1);
    // At most one of the two is held: after the move to COM2, COM1 must be free again, and after
    // the failed COM8 both must be.
    QCOMPARE(Held(2), line == 2);
}

QTEST_MAIN(TestSettingsDialog)
#include "tst_settings_dialog.moc"
