// SPDX-License-Identifier: GPL-3.0-or-later
// The health figures as the bus thread counts them: answer times over five minutes in bounded
// memory, the bus's rate over the last minute, and what a controller's answers and writes add up to.
#include <QtTest>

#include <vector>

#include "answer_window.h"
#include "figures.h"

using namespace std::chrono_literals;
using Clock = AnswerWindow::Clock;

namespace {

// A steady-clock instant at the start of a 30-second slot, so that rows can say where in the
// window an answer falls.
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(30 * 100000));

// count answers of one time, at one moment.
struct Answers {
    int atS;  // seconds after kT0
    int ms;   // answer time in milliseconds (microseconds when us is set)
    int count;
    bool us = false;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Answers>)

class TestHealthFigures : public QObject {
    Q_OBJECT

private slots:
    void bins_data();
    void bins();
    void binEdgesAgree();
    void summary_data();
    void summary();
    void saturatedBins();
    void rate_data();
    void rate();
    void controllerCounts();
    void lineStates_data();
    void lineStates();
    void controllersStayPut();
    void rawText_data();
    void rawText();
};

void TestHealthFigures::bins_data() {
    QTest::addColumn<qint64>("us");
    QTest::addColumn<int>("bin");
    QTest::newRow("nothing") << qint64(0) << 0;
    QTest::newRow("just below 0.5 ms") << qint64(499) << 0;
    QTest::newRow("0.5 ms") << qint64(500) << 1;
    QTest::newRow("a quarter octave up") << qint64(595) << 2;
    QTest::newRow("1 ms") << qint64(1000) << 5;
    QTest::newRow("10 ms") << qint64(10000) << 18;
    QTest::newRow("4.096 s, the last edge") << qint64(4096000) << 53;
    QTest::newRow("a minute") << qint64(60000000) << 53;
}

void TestHealthFigures::bins() {
    QFETCH(qint64, us);
    QFETCH(int, bin);
    QCOMPARE(AnswerWindow::Bin(std::chrono::microseconds(us)), bin);
}

// Each bin's lower edge falls in that bin and the microsecond before it in the bin below.
void TestHealthFigures::binEdgesAgree() {
    for (int b = 1; b < AnswerWindow::kBins; ++b) {
        const int64_t edge = AnswerWindow::LowerEdge(b);
        QVERIFY2(edge > AnswerWindow::LowerEdge(b - 1), qPrintable(QString::number(b)));
        QCOMPARE(AnswerWindow::Bin(std::chrono::microseconds(edge)), b);
        QCOMPARE(AnswerWindow::Bin(std::chrono::microseconds(edge - 1)), b - 1);
    }
}

void TestHealthFigures::summary_data() {
    QTest::addColumn<std::vector<Answers>>("answers");
    QTest::addColumn<int>("atS"); // when the summary is taken
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("meanMs");
    QTest::addColumn<double>("p95LowMs");
    QTest::addColumn<double>("p95HighMs");
    QTest::addColumn<double>("mostMs");

    QTest::newRow("none") << std::vector<Answers>{} << 0 << 0 << 0.0 << 0.0 << 0.0 << 0.0;
    // A controller answering like clockwork: the percentile is its time exactly, not a bin's edge.
    QTest::newRow("one answer time") << std::vector<Answers>{{0, 40, 100}} << 10 << 100 << 40.0 << 40.0 << 40.0
                                     << 40.0;
    QTest::newRow("a slow twentieth") << std::vector<Answers>{{0, 10, 95}, {5, 500, 5}} << 10 << 100 << 34.5 << 10.0
                                      << 11.9 << 500.0;
    QTest::newRow("a slow tenth") << std::vector<Answers>{{0, 10, 90}, {5, 500, 10}} << 10 << 100 << 59.0 << 420.0
                                  << 500.0 << 500.0;
    {
        std::vector<Answers> spread;
        for (int ms = 1; ms <= 100; ++ms)
            spread.push_back({ms % 60, ms, 1});
        QTest::newRow("1 to 100 ms evenly") << spread << 60 << 100 << 50.5 << 80.0 << 113.0 << 100.0;
    }
    QTest::newRow("sub-millisecond") << std::vector<Answers>{{0, 300, 20, true}} << 1 << 20 << 0.3 << 0.3 << 0.3
                                     << 0.3;
    // Spread over the whole window: every slot counts.
    {
        std::vector<Answers> everySlot;
        for (int s = 0; s < 10; ++s)
            everySlot.push_back({s * 30, 20 + s, 10});
        QTest::newRow("every slot of the window") << everySlot << 299 << 100 << 24.5 << 28.0 << 29.0 << 29.0;
    }
    // The slot of 0..30 s leaves the window when the tenth slot after it begins.
    QTest::newRow("still in the window at 299 s") << std::vector<Answers>{{0, 30, 100}} << 299 << 100 << 30.0
                                                  << 30.0 << 30.0 << 30.0;
    QTest::newRow("gone at 300 s") << std::vector<Answers>{{0, 30, 100}} << 300 << 0 << 0.0 << 0.0 << 0.0 << 0.0;
    QTest::newRow("old slow answers forgotten") << std::vector<Answers>{{0, 900, 50}, {301, 20, 50}} << 301 << 50
                                                << 20.0 << 20.0 << 20.0 << 20.0;
    // A slot reused after a long quiet spell starts empty, not with what it held ten slots ago.
    QTest::newRow("slot reused a window later") << std::vector<Answers>{{0, 900, 50}, {300, 20, 50}} << 300 << 50
                                                << 20.0 << 20.0 << 20.0 << 20.0;
}

void TestHealthFigures::summary() {
    QFETCH(std::vector<Answers>, answers);
    QFETCH(int, atS);
    QFETCH(int, count);
    QFETCH(double, meanMs);
    QFETCH(double, p95LowMs);
    QFETCH(double, p95HighMs);
    QFETCH(double, mostMs);

    AnswerWindow window;
    for (const Answers& a : answers)
        for (int i = 0; i < a.count; ++i)
            window.Add(kT0 + std::chrono::seconds(a.atS),
                       a.us ? std::chrono::microseconds(a.ms) : std::chrono::microseconds(a.ms * 1000));
    const AnswerWindow::Summary s = window.Summarise(kT0 + std::chrono::seconds(atS));
    const auto ms = [](std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1000.0; };
    QCOMPARE(int(s.count), count);
    QCOMPARE(ms(s.mean), meanMs);
    QVERIFY2(ms(s.p95) >= p95LowMs && ms(s.p95) <= p95HighMs, qPrintable(QString::number(ms(s.p95))));
    QCOMPARE(ms(s.most), mostMs);
}

// More answers to one bin in a slot than its 16 bits hold: the count and mean stay exact, the
// percentile is taken among what the bins hold.
void TestHealthFigures::saturatedBins() {
    AnswerWindow window;
    for (int i = 0; i < 70000; ++i)
        window.Add(kT0, 5ms);
    window.Add(kT0, 1s);
    const AnswerWindow::Summary s = window.Summarise(kT0);
    QCOMPARE(s.count, 70001u);
    QVERIFY2(s.p95 >= 5ms && s.p95 < 5946us, qPrintable(QString::number(s.p95.count()))); // a quarter octave
    QCOMPARE(s.most, std::chrono::microseconds(1000000));
    QCOMPARE(s.mean.count(), (70000LL * 5000 + 1000000) / 70001);
}

void TestHealthFigures::rate_data() {
    QTest::addColumn<int>("startS");           // when the figures began, after kT0
    QTest::addColumn<QList<int>>("seconds");   // one transaction at each, after kT0
    QTest::addColumn<QList<int>>("errorsAt");  // which of them failed
    QTest::addColumn<int>("atS");
    QTest::addColumn<double>("perSecond");
    QTest::addColumn<double>("errorShare");

    QList<int> tenPerSecond;
    for (int i = 0; i < 600; ++i)
        tenPerSecond << i / 10;
    // Measured since the start while the bus is younger than the window.
    QTest::newRow("young bus") << 0 << QList<int>{0, 1, 2, 3, 4, 4, 4, 4, 4, 4} << QList<int>{} << 5 << 2.0 << 0.0;
    QTest::newRow("a minute at 10/s") << 0 << tenPerSecond << QList<int>{} << 60 << 10.0 << 0.0;
    QTest::newRow("quarter errors") << 0 << QList<int>{1, 2, 3, 4} << QList<int>{0} << 4 << 1.0 << 0.25;
    // Six slots of 10 s: at 125 s the window reaches back to 70 s; the minute of traffic has gone.
    QTest::newRow("quiet for a minute") << 0 << tenPerSecond << QList<int>{0, 1, 2} << 125 << 0.0 << 0.0;
    QTest::newRow("started late") << 100 << QList<int>{100, 101, 102, 103} << QList<int>{3} << 102 << 2.0 << 0.25;
}

void TestHealthFigures::rate() {
    QFETCH(int, startS);
    QFETCH(QList<int>, seconds);
    QFETCH(QList<int>, errorsAt);
    QFETCH(int, atS);
    QFETCH(double, perSecond);
    QFETCH(double, errorShare);
    RateWindow window(kT0 + std::chrono::seconds(startS));
    for (int i = 0; i < seconds.size(); ++i)
        window.Add(kT0 + std::chrono::seconds(seconds[i]), errorsAt.contains(i));
    const RateWindow::Rate r = window.Measure(kT0 + std::chrono::seconds(atS));
    QCOMPARE(r.perSecond, perSecond);
    QCOMPARE(r.errorShare, errorShare);
}

// Every way a request and a write end lands in its own count, the bus's totals and rates add
// them up, and the latest reasons stay.
void TestHealthFigures::controllerCounts() {
    BusFigures bus("line1", "/dev/ttyUSB0", kT0);
    ControllerFigures& oven = bus.Add(3, "Oven 3", "°C");
    ControllerFigures& kiln = bus.Add(4, "Kiln", "°F");
    const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    for (int i = 0; i < 6; ++i)
        bus.Accepted(oven, kT0 + 1s, wall + std::chrono::seconds(i), 40ms);
    bus.Rejected(oven, kT0 + 2s, "block check 41, computed 40");
    bus.Rejected(oven, kT0 + 2s, "no digits where the value was due: '----'");
    bus.Unanswered(oven, kT0 + 3s);
    bus.NotSent(kiln, kT0 + 3s);
    bus.Unanswered(kiln, kT0 + 4s);
    oven.Reading(false, 1824, 1);
    oven.Reading(true, 1850, 1);
    oven.Availability(true);
    kiln.Availability(false);
    oven.WriteDone();
    oven.WriteRefused("the controller answered 185.0, not 190.0");
    kiln.WriteFailed("no answer within 0.3 s");
    kiln.WriteFailed("no answer within 0.3 s");

    const BusReport r = bus.Report(kT0 + 5s);
    QCOMPARE(r.name, std::string("line1"));
    QCOMPARE(r.transactions, 11u);
    QCOMPARE(r.errors, 5u);
    QCOMPARE(r.perSecond, 11.0 / 5.0);
    QCOMPARE(r.errorShare, 5.0 / 11.0);
    QCOMPARE(r.controllers.size(), size_t(2));
    const ControllerReport& o = r.controllers[0];
    QCOMPARE(o.address, 3);
    QCOMPARE(o.accepted, 6u);
    QCOMPARE(o.rejected, 2u);
    QCOMPARE(o.unanswered, 1u);
    QCOMPARE(o.notSent, 0u);
    QCOMPARE(o.lastRejection, std::string("no digits where the value was due: '----'"));
    QCOMPARE(o.lastAnswer, std::chrono::microseconds(40000));
    QCOMPARE(o.window.count, 6u);
    QCOMPARE(o.lastSeen, wall + 5s);
    QCOMPARE(o.availability, 1);
    QVERIFY(o.hasPv && o.hasSv);
    QCOMPARE(RawText(o.pvRaw, o.decimals), std::string("182.4"));
    QCOMPARE(RawText(o.svRaw, o.decimals), std::string("185.0"));
    QCOMPARE(o.writesDone, 1u);
    QCOMPARE(o.writesRefused, 1u);
    QCOMPARE(o.lastWrite, std::string("refused: the controller answered 185.0, not 190.0"));
    const ControllerReport& k = r.controllers[1];
    QCOMPARE(k.notSent, 1u);
    QCOMPARE(k.unanswered, 1u);
    QCOMPARE(k.accepted, 0u);
    QCOMPARE(k.availability, 0);
    QVERIFY(!k.hasPv);
    QCOMPARE(k.writesFailed, 2u);
    QCOMPARE(k.lastWrite, std::string("no answer: no answer within 0.3 s"));
    QCOMPARE(k.unit, std::string("°F"));
}

void TestHealthFigures::lineStates_data() {
    QTest::addColumn<QList<int>>("states"); // LineState values in turn
    QTest::addColumn<int>("final");
    QTest::addColumn<int>("losses");
    const int opening = int(LineState::Opening);
    const int open = int(LineState::Open);
    const int lost = int(LineState::Lost);
    QTest::newRow("never opened") << QList<int>{opening, opening} << opening << 0;
    QTest::newRow("opened") << QList<int>{opening, open} << open << 0;
    // The tries to open it again after a loss keep it lost, not "opening" as at the start.
    QTest::newRow("lost and tried again") << QList<int>{opening, open, lost, opening, opening} << lost << 1;
    QTest::newRow("lost and back") << QList<int>{open, lost, opening, open} << open << 1;
    QTest::newRow("lost twice") << QList<int>{open, lost, open, lost} << lost << 2;
    QTest::newRow("lost said twice counts once") << QList<int>{open, lost, lost} << lost << 1;
}

void TestHealthFigures::lineStates() {
    QFETCH(QList<int>, states);
    QFETCH(int, final);
    QFETCH(int, losses);
    BusFigures bus("line1", "/dev/ttyUSB0", kT0);
    for (int s : states)
        bus.Line(static_cast<LineState>(s));
    const BusReport r = bus.Report(kT0);
    QCOMPARE(int(r.line), final);
    QCOMPARE(r.lineLosses, uint64_t(losses));
}

// A bus thread keeps a reference to each controller's figures while discovery adds more.
void TestHealthFigures::controllersStayPut() {
    BusFigures bus("line1", "/dev/ttyUSB0", kT0);
    ControllerFigures& first = bus.Add(1, "Controller 01", "°C");
    for (int a = 2; a <= 99; ++a)
        bus.Add(a, "Controller " + std::to_string(a), "°C");
    QCOMPARE(&bus.Add(1, "again", "K"), &first);
    QCOMPARE(bus.Find(1), &first);
    QCOMPARE(bus.Find(0), nullptr);
    bus.Accepted(first, kT0, {}, 1ms);
    const BusReport r = bus.Report(kT0);
    QCOMPARE(r.controllers.size(), size_t(99));
    QCOMPARE(r.controllers[0].accepted, 1u);
    QCOMPARE(r.controllers[0].name, std::string("Controller 01"));
}

void TestHealthFigures::rawText_data() {
    QTest::addColumn<int>("raw");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("text");
    QTest::newRow("one decimal") << 1824 << 1 << "182.4";
    QTest::newRow("no decimals") << 0 << 0 << "0";
    QTest::newRow("negative below one") << -5 << 2 << "-0.05";
    QTest::newRow("lowest") << -1999 << 0 << "-1999";
    QTest::newRow("lowest at one decimal") << -1999 << 1 << "-199.9";
    QTest::newRow("three decimals") << 9999 << 3 << "9.999";
    QTest::newRow("trailing zero kept") << 1850 << 1 << "185.0";
}

void TestHealthFigures::rawText() {
    QFETCH(int, raw);
    QFETCH(int, decimals);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(RawText(raw, decimals)), text);
}

QTEST_GUILESS_MAIN(TestHealthFigures)
#include "tst_gateway_health.moc"
