// SPDX-License-Identifier: GPL-3.0-or-later
// The bus monitor against the budgets a user feels, each printed with its figure:
// - recording one transaction costs the console's tick at most 5 us (monitor open, so the wake-up
//   write is in it), and 100,000 records take at most 32 MB;
// - arriving data never blocks the GUI thread for more than 16 ms (one frame at 60 Hz): while
//   polling with the monitor open, and when the window is shown after 100,000 records came while
//   it was hidden;
// - a user's action over a full ring of 100,000 (open the window, switch to the trend, save as
//   CSV, copy every row) blocks it at most 150 ms;
// - with the monitor open on the simulated bus, the whole process uses at most 1% of one core.
//
//   bench_monitor [seconds]     seconds of polling with the monitor open, 60 when not given
//
// Not a test: it prints figures and whether each is within its budget; it fails nothing.
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_clock.h"
#include "bus_monitor.h"
#include "com_map.h"
#include "journal.h"
#include "main_dialog.h"
#include "transaction_model.h"
#include "transaction_report.h"
#include "trend_view.h"

// Heap allocations are counted for malloc as well as operator new.
#define ORVEL_COUNT_MALLOC
#include "alloc_counter.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kPvAnswer[] = {0x06, 0x02, 0x30, 0x31, 0x52, 0x44, 0x50, 0x30,
                                       0x20, 0x30, 0x32, 0x31, 0x35, 0x31, 0x03, 0x67};

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// A mix like a bus in the field: polls of three controllers, PV and SV by turns, the walk's
// silent addresses, now and then a bad block check.
void FillJournal(Journal& journal, size_t count) {
    TransactionReport report;
    report.m_pJournal = &journal;
    FrameBuffer frame;
    unsigned char answer[ANSWER_READ_MAX];
    for (size_t i = 0; i < count; ++i) {
        const int address = i % 2 == 0 ? 1 + int(i / 2 % 3) : 4 + int(i / 2 % 96);
        const int sv = int(i / 6 % 2);
        BuildPollRequest(frame, address, sv);
        report.Request(TransactionKind::Poll, 1, address, sv ? "SV" : "PV", frame, POLL_BLOCK_LENGTH);
        std::copy(std::begin(kPvAnswer), std::end(kPvAnswer), answer);
        answer[3] = static_cast<unsigned char>('0' + address);
        answer[6] = sv ? 'S' : 'P';
        answer[12] = static_cast<unsigned char>('0' + i % 10);
        answer[15] = CalcBCC(answer, 15) ^ (i % 97 == 0 ? 0x5A : 0);
        const int count = address <= 3 ? 16 : 0;
        Reading reading;
        const AnswerOutcome outcome = DecodeAnswer(answer, count, &reading);
        report.Answer(answer, count, 0, outcome, reading,
                      count > 0 ? std::optional(std::chrono::steady_clock::now()) : std::nullopt);
    }
}

// The console's report of an accepted PV poll of address 01, as its tick makes it.
struct PvPoll {
    TransactionReport report;
    FrameBuffer frame{};
    Reading reading{};
    AnswerOutcome outcome;

    explicit PvPoll(Journal& journal) : outcome(DecodeAnswer(kPvAnswer, int(sizeof kPvAnswer), &reading)) {
        report.m_pJournal = &journal;
        BuildPollRequest(frame, 1, 0);
    }
    void Report() {
        report.Request(TransactionKind::Poll, 1, 1, "PV", frame, POLL_BLOCK_LENGTH);
        report.Answer(kPvAnswer, int(sizeof kPvAnswer), 0, outcome, reading, std::chrono::steady_clock::now());
    }
    // The same with a PV that drifts by a tenth each time, as a real one does, so that the
    // monitor meets new values and block checks as it does on a bus.
    void ReportDrifting(int n) {
        unsigned char answer[sizeof kPvAnswer];
        std::copy(std::begin(kPvAnswer), std::end(kPvAnswer), answer);
        const int tenths = 200 + n % 400;
        answer[10] = static_cast<unsigned char>('0' + tenths / 100);
        answer[11] = static_cast<unsigned char>('0' + tenths / 10 % 10);
        answer[12] = static_cast<unsigned char>('0' + tenths % 10);
        answer[15] = CalcBCC(answer, 15);
        Reading drifted;
        const AnswerOutcome drift = DecodeAnswer(answer, int(sizeof answer), &drifted);
        report.Request(TransactionKind::Poll, 1, 1, "PV", frame, POLL_BLOCK_LENGTH);
        report.Answer(answer, int(sizeof answer), 0, drift, drifted, std::chrono::steady_clock::now());
    }
};

struct Timing {
    double medianUs = 0, meanUs = 0, worstUs = 0, allocations = 0;
};

template <typename Work> Timing Measure(int n, Work work) {
    std::vector<double> us(static_cast<size_t>(n));
    const unsigned long long before = alloc_counter::Allocations();
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        work(i);
        us[size_t(i)] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    Timing t;
    t.allocations = double(alloc_counter::Allocations() - before) / n;
    for (double u : us)
        t.meanUs += u / n;
    t.worstUs = *std::max_element(us.begin(), us.end());
    std::nth_element(us.begin(), us.begin() + n / 2, us.end());
    t.medianUs = us[size_t(n / 2)];
    return t;
}

void Print(const char* what, const Timing& t) {
    std::printf("  %-44s median %6.2f us  mean %6.2f us  worst %7.2f us  %5.2f allocations\n", what, t.medianUs,
                t.meanUs, t.worstUs, t.allocations);
}

// orvel-sim in a child process, so that the bus's work stays out of this process's CPU time.
pid_t StartBus(std::string* path) {
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char program[] = ORVEL_SIM_PATH;
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (failed != 0) {
        close(out[0]);
        return -1;
    }
    char buffer[256] = {};
    size_t n = 0;
    while (n < sizeof buffer - 1) {
        const ssize_t got = read(out[0], buffer + n, 1);
        if (got <= 0 || buffer[n] == '\n')
            break;
        n += size_t(got);
    }
    close(out[0]);
    *path = std::string(buffer, n);
    return pid;
}

// The longest time the GUI thread spent on one event handed out by the loop, wall clock: what a
// user waits for before the window answers again. Nested events count in the event that sent them.
class BenchApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        if (m_depth > 0)
            return QApplication::notify(receiver, event);
        ++m_depth;
        const auto start = Clock::now();
        const double cpuStart = ThreadCpuMs();
        const std::string what = std::string(receiver->metaObject()->className()) + " event " +
                                 std::to_string(int(event->type()));
        const bool result = QApplication::notify(receiver, event);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (ms > m_longestMs) {
            m_longestMs = ms;
            m_longest = what;
            m_longestCpuMs = ThreadCpuMs() - cpuStart;
        }
        --m_depth;
        return result;
    }
    // The longest event since the last call.
    double TakeLongestMs() { return std::exchange(m_longestMs, 0.0); }
    // Which receiver and event type the longest was, and the GUI thread's own CPU time in it: on a
    // busy host the wall clock also counts the time the thread waited for a core.
    [[nodiscard]] const std::string& Longest() const { return m_longest; }
    [[nodiscard]] double LongestCpuMs() const { return m_longestCpuMs; }

private:
    int m_depth = 0;
    double m_longestMs = 0;
    double m_longestCpuMs = 0;
    std::string m_longest;
};

constexpr double kRecordBudgetUs = 5;
constexpr double kMemoryBudgetMb = 32;
constexpr double kFrameBudgetMs = 16;
constexpr double kActionBudgetMs = 150;
constexpr double kCpuBudgetPercent = 1;

const char* Verdict(double figure, double budget) {
    return figure <= budget ? "within budget" : "OVER BUDGET";
}

void Budget(const char* what, double figure, double budget, const char* unit) {
    std::printf("  %-58s %8.2f %-2s (budget %g %s)  %s\n", what, figure, unit, budget, unit, Verdict(figure, budget));
}

void BudgetLongest(BenchApplication& app, const char* what) {
    Budget(what, app.TakeLongestMs(), kFrameBudgetMs, "ms");
    std::printf("    (the longest: %s, %.2f ms of it the GUI thread's CPU)\n", app.Longest().c_str(),
                app.LongestCpuMs());
}

template <typename Action> double TimedMs(Action action) {
    QElapsedTimer clock;
    clock.start();
    action();
    return double(clock.nsecsElapsed()) / 1e6;
}

// Runs the event loop until the monitor has taken every record, at most `limit`.
void RunUntilCaughtUp(BusMonitor& monitor, const Journal& journal, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        const int rows = monitor.m_transactions->rowCount();
        if (rows > 0 && monitor.m_transactions->SequenceAt(rows - 1) == journal.Newest())
            return;
    }
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    std::string busPath;
    const pid_t bus = StartBus(&busPath);
    if (bus <= 0 || busPath.empty()) {
        std::fprintf(stderr, "bench_monitor: the simulated bus did not start\n");
        return 1;
    }
    BenchApplication app(argc, argv);

    // Recording, with the ring full and a monitor open on it.
    std::printf("recording (allocations counted: %s):\n",
                alloc_counter::kCountsMalloc ? "malloc and operator new" : "operator new only");
    {
        const long before = ResidentKb();
        Journal journal;
        FillJournal(journal, kJournalCapacity);
        const long after = ResidentKb();
        QWidget owner;
        auto* monitor = new BusMonitor(journal, &owner);
        monitor->show();
        RunUntilCaughtUp(*monitor, journal, std::chrono::seconds(30));
        PvPoll poll(journal);
        const Timing t = Measure(20000, [&](int i) { poll.ReportDrifting(i); });
        Print("request and answer reported, 20,000 times", t);
        Budget("recording one transaction, monitor open (median)", t.medianUs, kRecordBudgetUs, "us");
        Budget("100,000 records in memory (resident size grew by)", double(after - before) / 1024.0, kMemoryBudgetMb,
               "MB");
    }

    // A user's actions over a full ring, and the catching up of a window shown after 100,000
    // records came while it was hidden.
    std::printf("a full ring of %zu records:\n", kJournalCapacity);
    {
        Journal journal;
        FillJournal(journal, kJournalCapacity);
        QWidget owner;
        BusMonitor* monitor = nullptr;
        app.TakeLongestMs();
        const double openMs = TimedMs([&] {
            monitor = new BusMonitor(journal, &owner);
            monitor->show();
            while (monitor->windowHandle() == nullptr || !monitor->windowHandle()->isExposed())
                QApplication::processEvents();
            QApplication::processEvents();
        });
        app.TakeLongestMs(); // the opening's own events are the figure above
        Budget("open the window (built, shown, first painted)", openMs, kActionBudgetMs, "ms");
        RunUntilCaughtUp(*monitor, journal, std::chrono::seconds(30));
        BudgetLongest(app, "  longest event while it takes the ring in passes");
        const double trendMs = TimedMs([&] {
            monitor->m_tabs->setCurrentWidget(monitor->m_trend);
            QApplication::processEvents();
        });
        Budget("switch to the trend", trendMs, kActionBudgetMs, "ms");
        monitor->m_tabs->setCurrentIndex(0);
        QApplication::processEvents();
        QTemporaryDir dir;
        QString error;
        const double saveMs = TimedMs([&] { monitor->SaveCsv(dir.filePath("bench.csv"), &error); });
        Budget("save as CSV", saveMs, kActionBudgetMs, "ms");
        // The copy's text is made off the GUI thread; what blocks it is the click and the
        // clipboard taking the finished text.
        monitor->m_transactionView->selectAll();
        QApplication::clipboard()->clear();
        app.TakeLongestMs();
        const double copyMs = TimedMs([&] { monitor->m_copyButton->click(); });
        const auto copyEnd = Clock::now() + std::chrono::seconds(30);
        while (QApplication::clipboard()->text().isEmpty() && Clock::now() < copyEnd)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        Budget("copy every row (the click)", copyMs, kActionBudgetMs, "ms");
        Budget("  longest event until the clipboard holds them", app.TakeLongestMs(), kActionBudgetMs, "ms");
        std::printf("    (the longest: %s, %.2f ms of it the GUI thread's CPU; %lld characters copied)\n",
                app.Longest().c_str(), app.LongestCpuMs(),
                    static_cast<long long>(QApplication::clipboard()->text().size()));

        monitor->m_transactionView->clearSelection();
        monitor->hide();
        FillJournal(journal, kJournalCapacity);
        QApplication::processEvents();
        app.TakeLongestMs();
        monitor->show();
        RunUntilCaughtUp(*monitor, journal, std::chrono::seconds(30));
        BudgetLongest(app, "longest event, shown after 100,000 came while hidden");
    }

    // The whole process polling the simulated bus with the monitor open, as a user runs it.
    Journal journal;
    SetComDevicePath(1, busPath);
    CTestDlg dlg;
    dlg.m_report.m_pJournal = &journal;
    dlg.show();
    auto* monitor = new BusMonitor(journal, &dlg);
    monitor->show();
    RunEventLoop(std::chrono::milliseconds(1500));
    app.TakeLongestMs();
    const uint64_t recordedBefore = journal.Newest();
    const double cpuStart = CpuMs();
    const auto wallStart = Clock::now();
    RunEventLoop(std::chrono::seconds(seconds));
    const double cpuMs = CpuMs() - cpuStart;
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wallStart).count();
    std::printf("polling the simulated bus for %d s with the monitor open (%llu transactions):\n", seconds,
                static_cast<unsigned long long>(journal.Newest() - recordedBefore));
    BudgetLongest(app, "longest event on the GUI thread");
    Budget("CPU of the whole process, share of one core", 100.0 * cpuMs / wallMs, kCpuBudgetPercent, "%");
    dlg.CloseLink();

    kill(bus, SIGTERM);
    waitpid(bus, nullptr, 0);
    return 0;
}
