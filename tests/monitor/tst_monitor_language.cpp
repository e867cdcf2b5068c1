// SPDX-License-Identifier: GPL-3.0-or-later
// The language of the bus monitor and of our messages around the console: Korean for a Korean
// locale, English for any other, from the translation built into the program; the console's own
// texts stay as they are in every language.
#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTranslator>

#include <memory>

#include "bus_monitor.h"
#include "answer_judge.h"
#include "journal.h"
#include "setup_dlg.h"
#include "transaction_model.h"
#include "translation.h"

class TestMonitorLanguage : public QObject {
    Q_OBJECT
private slots:
    void followsTheLocale_data();
    void followsTheLocale();
    void reasonsInTheUsersLanguage_data();
    void reasonsInTheUsersLanguage();
};

void TestMonitorLanguage::followsTheLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("korean");
    QTest::addRow("ko_KR") << "ko_KR" << true;
    QTest::addRow("ko") << "ko" << true;
    QTest::addRow("en_US") << "en_US" << false;
    QTest::addRow("en_GB") << "en_GB" << false;
    QTest::addRow("de_DE") << "de_DE" << false;
    QTest::addRow("ja_JP") << "ja_JP" << false;
    QTest::addRow("C") << "C" << false;
}

void TestMonitorLanguage::followsTheLocale() {
    QFETCH(QString, locale);
    QFETCH(bool, korean);
    const std::unique_ptr<QTranslator> translator(InstallTranslation(*qApp, QLocale(locale)));
    QCOMPARE(translator != nullptr, korean);

    Journal journal;
    BusMonitor monitor(journal);
    monitor.show();
    const auto pick = [korean](const char* english, const char* hangul) {
        return QString::fromUtf8(korean ? hangul : english);
    };
    QCOMPARE(monitor.windowTitle(), pick("Bus monitor", "버스 모니터"));
    QCOMPARE(monitor.m_tabs->tabText(0), pick("Transactions", "송수신"));
    QCOMPARE(monitor.m_tabs->tabText(1), pick("Controllers", "컨트롤러"));
    QCOMPARE(monitor.m_tabs->tabText(2), pick("Trend", "추이"));
    QCOMPARE(monitor.m_pauseButton->text(), pick("Pause", "일시 정지"));
    QCOMPARE(monitor.m_pauseButton->toolTip(),
             pick("Hold the Transactions table and the trend; recording goes on",
                  "송수신 표와 추이를 멈춥니다. 기록은 계속됩니다"));
    QCOMPARE(monitor.m_transactions->headerData(TransactionModel::Verdict, Qt::Horizontal, Qt::DisplayRole)
                 .toString(),
             pick("Verdict", "판정"));
    // The verdicts the journal names in English for its files, offered in the user's language.
    QStringList verdicts;
    for (int i = 0; i < monitor.m_verdictFilter->count(); ++i)
        verdicts << monitor.m_verdictFilter->itemText(i);
    QCOMPARE(verdicts, korean ? QStringList({"전체", "수락", "거부", "무응답", "미전송", "읽지 않음"})
                              : QStringList({"All", "accepted", "rejected", "no answer", "not sent", "not read"}));

    // The settings dialog is the console's own: the same words in every language.
    CSetupDlg setup;
    QCOMPARE(setup.windowTitle(), QStringLiteral("Setup RS232C/RS485"));
    QCOMPARE(setup.findChild<QPushButton*>(QStringLiteral("IDCANCEL"))->text(), QStringLiteral("Cancel"));
}

// The judge's reasons as the monitor's table shows them: the numbers and bytes of the one formatter
// that writes them in English for files and logs, in the words of the user's language.
void TestMonitorLanguage::reasonsInTheUsersLanguage_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("echo");
    QTest::addColumn<bool>("unread");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("korean");
    // 01RDP0, " ----" and one decimal: a controller's display showing a fault, under a good block check.
    const QByteArray fault = QByteArray::fromHex("0602303152445030202D2D2D2D310361");
    const QByteArray request = QByteArray::fromHex("0230315258503003");
    QTest::addRow("silent") << QByteArray() << 0 << false << "0 bytes" << "0바이트";
    QTest::addRow("one byte") << QByteArray("\x06") << 0 << false << "1 byte" << "1바이트";
    QTest::addRow("fault display") << fault << 0 << false << "value byte 9 '-' is no digit"
                                   << "값 바이트 9 '-'은(는) 숫자가 아님";
    QTest::addRow("block check") << fault.left(15) + "\x62" << 0 << false << "block check 62, expected 61"
                                 << "블록 체크 62, 기대값 61";
    QTest::addRow("echo, cut") << request + fault.left(15) << int(request.size()) << false
                               << "echo 8 bytes; frame cut short: 15 of 16 bytes"
                               << "에코 8바이트; 프레임이 잘림: 16바이트 중 15바이트";
    QTest::addRow("noise first") << "\xFF\xFF" + fault << 0 << false
                                 << "2 bytes before the frame; ACK expected at byte 0, got FF"
                                 << "프레임 앞 2바이트; 바이트 0에 ACK 기대, 받은 값 FF";
    QTest::addRow("not read") << QByteArray() << 0 << true << "polling stopped first" << "폴링이 먼저 멈춤";
}

void TestMonitorLanguage::reasonsInTheUsersLanguage() {
    QFETCH(QByteArray, answer);
    QFETCH(int, echo);
    QFETCH(bool, unread);
    QFETCH(QString, english);
    QFETCH(QString, korean);
    for (const bool hangul : {false, true}) {
        const std::unique_ptr<QTranslator> translator(InstallTranslation(*qApp, QLocale(hangul ? "ko_KR" : "en_US")));
        Journal journal;
        Transaction t;
        t.address = 1;
        t.digits = DigitRule::Required;
        t.unread = unread;
        SetAnswer(t, reinterpret_cast<const unsigned char*>(answer.constData()), int(answer.size()), echo);
        t.outcome = JudgeAnswer(t.answer, t.answerLength, nullptr, 0, nullptr, DigitRule::Required).outcome;
        journal.Record(t);
        TransactionModel model(journal);
        model.Refresh(journal.Newest());
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.index(0, TransactionModel::Reason).data().toString(), hangul ? korean : english);
    }
}

QTEST_MAIN(TestMonitorLanguage)
#include "tst_monitor_language.moc"
