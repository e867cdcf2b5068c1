// SPDX-License-Identifier: GPL-3.0-or-later
// The gateway's state file replaced whole: after a save that could not be made the old file is
// there as it was, after one that was made the new one is, and nothing at the path of the new
// copy ever makes the save wait.
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>

#include "owned_topics.h"

class TestOwnedFile : public QObject {
    Q_OBJECT

private slots:
    void replacedWhole_data();
    void replacedWhole();
};

void TestOwnedFile::replacedWhole_data() {
    QTest::addColumn<QString>("inTheWay"); // what stands where the new copy is written
    QTest::addColumn<bool>("saved");
    QTest::newRow("nothing") << "" << true;
    QTest::newRow("a copy left by a crash") << "file" << true;
    QTest::newRow("a directory") << "directory" << false;
    QTest::newRow("a FIFO without a reader") << "fifo" << false;
}

void TestOwnedFile::replacedWhole() {
    QFETCH(QString, inTheWay);
    QFETCH(bool, saved);
    QTemporaryDir dir;
    const std::string path = dir.filePath("hall.owned.json").toStdString();
    const std::string fresh = path + ".new";
    const OwnedTopicsFile file(path);
    OwnedTopics before;
    before.topics = {"p/hall/status", "p/hall/line/01/pv"};
    before.found["line"] = {7};
    std::string error;
    QVERIFY2(file.Save(before, &error), error.c_str());
    if (inTheWay == "file")
        QVERIFY(QFile(QString::fromStdString(fresh)).open(QIODevice::WriteOnly));
    else if (inTheWay == "directory")
        QVERIFY(mkdir(fresh.c_str(), 0700) == 0);
    else if (inTheWay == "fifo")
        QVERIFY(mkfifo(fresh.c_str(), 0600) == 0);

    OwnedTopics after;
    after.topics = {"p/hall/status"};
    after.decimals["line"][7] = 1;
    error.clear();
    QCOMPARE(file.Save(after, &error), saved);
    QCOMPARE(error.empty(), saved);
    OwnedTopics read;
    QVERIFY2(file.Load(&read, &error), error.c_str());
    const OwnedTopics& expected = saved ? after : before;
    QCOMPARE(read.topics, expected.topics);
    QCOMPARE(read.found, expected.found);
    QCOMPARE(read.decimals, expected.decimals);
    if (saved)
        QVERIFY(access(fresh.c_str(), F_OK) != 0); // renamed into place, not left beside it
}

QTEST_GUILESS_MAIN(TestOwnedFile)
#include "tst_owned_file.moc"
