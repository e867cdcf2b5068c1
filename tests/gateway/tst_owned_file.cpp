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
    void notAFile_data();
    void notAFile();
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

void TestOwnedFile::notAFile_data() {
    QTest::addColumn<QString>("kind"); // what stands at the state file's path
    QTest::addColumn<QString>("says");
    QTest::newRow("a directory") << "directory" << ": is a directory, not a file";
    QTest::newRow("a FIFO without a writer") << "fifo" << ": is a FIFO, not a file";
    QTest::newRow("a link to /dev/zero") << "zero" << ": is a character device, not a file";
    QTest::newRow("17 MB") << "huge" << ": is 17825792 bytes long, too long for a state file";
    QTest::newRow("no JSON") << "garbage" << " is damaged (not a JSON object)";
    QTest::newRow("a topic that is a number") << "number" << " is damaged (";
}

// Said with the path at once, never waited on, never thrown: a directory used to abort the
// gateway and --check, a FIFO to hold the start. A save over it fails and leaves no new copy.
void TestOwnedFile::notAFile() {
    QFETCH(QString, kind);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const std::string path = dir.filePath("hall.owned.json").toStdString();
    QFile file(QString::fromStdString(path));
    if (kind == "directory")
        QVERIFY(mkdir(path.c_str(), 0700) == 0);
    else if (kind == "fifo")
        QVERIFY(mkfifo(path.c_str(), 0600) == 0);
    else if (kind == "zero")
        QVERIFY(symlink("/dev/zero", path.c_str()) == 0);
    else if (kind == "huge")
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(17 << 20));
    else
        QVERIFY(file.open(QIODevice::WriteOnly) &&
                file.write(kind == "garbage" ? "\x01\xff{" : R"({"topics": [7], "found": {}})") > 0);
    file.close();
    const OwnedTopicsFile state(path);
    OwnedTopics owned;
    owned.topics = {"left/over"};
    std::string error;
    QVERIFY(!state.Load(&owned, &error));
    QVERIFY2(error.find(path + says.toStdString()) != std::string::npos, error.c_str());
    QVERIFY(owned.topics.empty());
    if (kind == "directory") {
        error.clear();
        QVERIFY(!state.Save(owned, &error));
        QVERIFY2(error.find(path) != std::string::npos, error.c_str());
        QVERIFY(access((path + ".new").c_str(), F_OK) != 0);
    }
}

QTEST_GUILESS_MAIN(TestOwnedFile)
#include "tst_owned_file.moc"
