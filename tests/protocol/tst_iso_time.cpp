// SPDX-License-Identifier: GPL-3.0-or-later
// The one time writer: ISO 8601 in the local zone, milliseconds, and the offset from UTC, whole
// or in half hours, ahead of or behind it; milliseconds before the epoch counted forwards.
#include <QtTest>

#include <cstdlib>
#include <ctime>

#include "iso_time.h"

class TestIsoTime : public QObject {
    Q_OBJECT

private slots:
    void writes_data();
    void writes();
};

void TestIsoTime::writes_data() {
    QTest::addColumn<QByteArray>("zone"); // POSIX TZ rules, so that no time zone database is needed
    QTest::addColumn<qint64>("epochUs");
    QTest::addColumn<QByteArray>("text");
    const qint64 evening = 1'765'576'503'123'456; // 2025-12-12T21:55:03.123456Z
    QTest::newRow("UTC") << QByteArray("UTC0") << evening << QByteArray("2025-12-12T21:55:03.123+00:00");
    QTest::newRow("ahead: the next day") << QByteArray("KST-9") << evening
                                         << QByteArray("2025-12-13T06:55:03.123+09:00");
    QTest::newRow("behind by three and a half hours") << QByteArray("NST3:30") << evening
                                                      << QByteArray("2025-12-12T18:25:03.123-03:30");
    QTest::newRow("summer time in force") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3") << qint64(1'750'000'000'000'000)
                                          << QByteArray("2025-06-15T17:06:40.000+02:00");
    QTest::newRow("before the epoch") << QByteArray("UTC0") << qint64(-1'500) << QByteArray("1969-12-31T23:59:59.998+00:00");
    QTest::newRow("the epoch") << QByteArray("UTC0") << qint64(0) << QByteArray("1970-01-01T00:00:00.000+00:00");
}

void TestIsoTime::writes() {
    QFETCH(QByteArray, zone);
    QFETCH(qint64, epochUs);
    QFETCH(QByteArray, text);
    qputenv("TZ", zone);
    tzset();
    char written[ISO_TIME_SIZE];
    const int length = WriteIsoTime(epochUs, written);
    QCOMPARE(QByteArray(written), text);
    QCOMPARE(length, int(text.size()));
    QCOMPARE(QByteArray(written + ISO_TIME_OF_DAY_AT, ISO_TIME_OF_DAY_LENGTH), text.mid(11, 12));
}

QTEST_APPLESS_MAIN(TestIsoTime)
#include "tst_iso_time.moc"
