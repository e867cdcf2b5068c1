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
#include "journal.h"
#include "setup_dlg.h"
#include "transaction_model.h"
#include "translation.h"

class TestMonitorLanguage : public QObject {
    Q_OBJECT
private slots:
    void followsTheLocale_data();
    void followsTheLocale();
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

QTEST_MAIN(TestMonitorLanguage)
#include "tst_monitor_language.moc"
