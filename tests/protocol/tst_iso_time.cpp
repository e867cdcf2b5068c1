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
    void writerOfManyAgrees_data();
    void writerOfManyAgrees();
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

// One writer stamping times in a row, as a bus thread does: each text must be what the plain
// writer gives, also where only the milliseconds change and where the offset changes at a second.
void TestIsoTime::writerOfManyAgrees_data() {
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QList<qint64>>("times"); // microseconds since the epoch, in the order written
    const qint64 evening = 1'765'576'503'123'456;
    QTest::newRow("within one second, then the next") << QByteArray("KST-9")
                                                      << QList<qint64>{evening, evening + 5'000, evening + 876'000,
                                                                       evening + 877'000, evening + 3'600'000'000};
    const qint64 spring = 1'743'296'400'000'000; // 2025-03-30T01:00:00Z: summer time starts in CET
    QTest::newRow("summer time starts between two seconds")
        << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3") << QList<qint64>{spring - 2'000, spring - 1'000, spring, spring + 1'000};
    QTest::newRow("across the epoch, backwards too") << QByteArray("UTC0")
                                                     << QList<qint64>{-1'500, -999'000, 0, 999'000, -1'000};
}

void TestIsoTime::writerOfManyAgrees() {
    QFETCH(QByteArray, zone);
    QFETCH(QList<qint64>, times);
    qputenv("TZ", zone);
    tzset();
    IsoTimeWriter writer;
    for (const qint64 us : times) {
        char plain[ISO_TIME_SIZE];
        WriteIsoTime(us, plain);
        const std::chrono::system_clock::time_point when{std::chrono::microseconds(us)};
        const std::string_view written = writer.Write(when);
        QCOMPARE(QByteArray(written.data(), static_cast<qsizetype>(written.size())), QByteArray(plain));
    }
}

QTEST_APPLESS_MAIN(TestIsoTime)
#include "tst_iso_time.moc"
