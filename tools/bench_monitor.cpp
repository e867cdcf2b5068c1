// Costs of the bus monitor and the journal behind it:
// - what reporting one transaction costs the console's tick once the ring is full (microseconds
//   and heap allocations), for the request and the answer together and for the journal's copy;
// - the memory that 100,000 records take;
// - the CPU time of the console polling the simulated bus with the monitor open, next to the same
//   with it closed, in alternating rounds of at most 10 s, so that a change in the host's load
//   falls on both alike;
// - how long the monitor takes to open (built, shown and first painted) over a full ring;
// - the monitor's own CPU for one transaction: taken from the journal, its row added and drawn.
//
//   bench_monitor [seconds]     seconds of polling with the monitor open and closed, 60 each,
//                               from an empty table and again with 2,000 rows held
//   bench_monitor --row         the monitor's CPU for one transaction alone, and no polling
//
// Not a test: it prints figures and judges nothing.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bus_monitor.h"
#include "com_map.h"
#include "journal.h"
#include "main_dialog.h"
#include "transaction_report.h"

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

// Adds up the CPU time of the events the loop hands out, by the class of their receiver and the
// event's type, so that a figure says where the monitor's share goes. Nested events count in the
// event that sent them.
class BenchApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        if (!m_counting || m_depth > 0)
            return QApplication::notify(receiver, event);
        // Named before the event is handed out: a deferred delete ends its receiver.
        const std::string key = std::string(receiver->metaObject()->className()) + " event " +
                                std::to_string(int(event->type()));
        ++m_depth;
        const double start = ThreadCpuMs();
        const bool result = QApplication::notify(receiver, event);
        Spent& spent = m_spent[key];
        spent.ms += ThreadCpuMs() - start;
        ++spent.events;
        --m_depth;
        return result;
    }
    void Count(bool on) { m_counting = on; }
    void PrintTop(int n) {
        std::vector<std::pair<double, std::string>> top;
        for (const auto& [key, spent] : m_spent)
            top.emplace_back(spent.ms, key);
        std::sort(top.rbegin(), top.rend());
        for (int i = 0; i < n && i < int(top.size()); ++i) {
            const std::string& key = top[size_t(i)].second;
            std::printf("    %8.1f ms in %5d events  %s\n", top[size_t(i)].first, m_spent[key].events, key.c_str());
        }
        m_spent.clear();
    }

private:
    bool m_counting = false;
    int m_depth = 0;
    struct Spent {
        double ms = 0;
        int events = 0;
    };
    std::map<std::string, Spent> m_spent;
};

} // namespace

int main(int argc, char** argv) {
    const bool rowOnly = argc > 1 && std::string(argv[1]) == "--row";
    const int seconds = argc > 1 && !rowOnly ? std::max(1, std::atoi(argv[1])) : 60;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    std::string busPath;
    const pid_t bus = StartBus(&busPath);
    if (bus <= 0 || busPath.empty()) {
        std::fprintf(stderr, "bench_monitor: the simulated bus did not start\n");
        return 1;
    }

    BenchApplication app(argc, argv);
    std::unique_ptr<Journal> journal;
    if (!rowOnly) {
        // Memory of a full ring: resident size before the journal exists and after 100,000 records.
        const long before = ResidentKb();
        journal = std::make_unique<Journal>();
        FillJournal(*journal, kJournalCapacity);
        const long after = ResidentKb();
        std::printf("memory: %zu records of %zu bytes; resident size grew by %.1f MB (%ld kB) for them\n",
                    journal->Capacity(), sizeof(Transaction), double(after - before) / 1024.0, after - before);

        // Recording, with the ring full, as the console's tick does it.
        const int n = 20000;
        std::printf("recording one transaction, ring full, %d times (allocations counted: %s):\n", n,
                    alloc_counter::kCountsMalloc ? "malloc and operator new" : "operator new only");
        {
            PvPoll poll(*journal);
            Print("request and answer reported (the tick's cost)", Measure(n, [&](int) { poll.Report(); }));
            Transaction t;
            SetRequest(t, poll.frame, POLL_BLOCK_LENGTH, "PV");
            SetAnswer(t, kPvAnswer, int(sizeof kPvAnswer), 0);
            Print("Journal::Record alone", Measure(n, [&](int) { journal->Record(t); }));
        }

        // Opening the monitor over a full ring: built, shown, and its first paint done.
        {
            QWidget owner;
            QElapsedTimer clock;
            clock.start();
            auto* monitor = new BusMonitor(*journal, &owner);
            monitor->show();
            QApplication::processEvents();
            const double openMs = double(clock.nsecsElapsed()) / 1e6;
            std::printf("opening the monitor over %llu records (built, shown, painted): %.1f ms, %d rows\n",
                        static_cast<unsigned long long>(journal->Newest() - journal->Oldest() + 1), openMs,
                        monitor->m_tblTransactions->model()->rowCount());
            clock.restart();
            monitor->m_tabs->setCurrentIndex(2);
            QApplication::processEvents();
            std::printf("  switching to the trend over it: %.1f ms\n", double(clock.nsecsElapsed()) / 1e6);
        }
    }
    journal = std::make_unique<Journal>();

    // The monitor's share of one transaction, alone: the CPU from a record to its row drawn,
    // with the monitor following the end of a table already longer than its window.
    {
        QWidget owner;
        auto* monitor = new BusMonitor(*journal, &owner);
        FillJournal(*journal, 200);
        monitor->show();
        QApplication::processEvents();
        PvPoll poll(*journal);
        // Warm, one transaction after another; and cold, as polling meets it: between two
        // transactions, a second or so apart, the console and the rest of the host push the monitor's
        // code and data out of the caches.
        std::vector<char> other(size_t(64) << 20, 1);
        for (const bool cold : {false, true}) {
            const int shown = 300;
            std::vector<double> ms;
            for (int i = 0; i < shown; ++i) {
                if (cold) {
                    for (size_t b = 0; b < other.size(); b += 64)
                        other[b] = char(other[b] + 1);
                }
                const double start = ThreadCpuMs();
                poll.ReportDrifting(i);
                // The wake descriptor is read by the event loop; two passes take it and the paint.
                QApplication::processEvents();
                QApplication::processEvents();
                ms.push_back(ThreadCpuMs() - start);
            }
            std::sort(ms.begin(), ms.end());
            std::printf("the monitor's CPU for one transaction (recorded, taken, its row drawn), %d times, %s:\n"
                        "  median %.3f ms, 90th percentile %.3f ms\n",
                        shown, cold ? "caches cold" : "caches warm", ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
        }
    }
    if (rowOnly) {
        kill(bus, SIGTERM);
        waitpid(bus, nullptr, 0);
        return 0;
    }
    journal = std::make_unique<Journal>();

    // CPU time of polling with the monitor open and closed, in alternating rounds.
    SetComDevicePath(1, busPath);
    CTestDlg dlg;
    dlg.m_report.m_pJournal = journal.get();
    dlg.show();
    BusMonitor* monitor = new BusMonitor(*journal, &dlg);
    QApplication::processEvents();
    const int rounds = (seconds + 9) / 10;
    const int roundSeconds = (seconds + rounds - 1) / rounds;
    // The table first grows from nothing, and its scroll bar's handle changes with every row
    // (the dearest part of a row while the table is short); later the handle stays as it is.
    // Both are measured: the first minutes of a session, and the hours after.
    for (const size_t held : {size_t(0), size_t(2000)}) {
        if (held > 0) {
            FillJournal(*journal, held);
            monitor->show();
            RunEventLoop(std::chrono::milliseconds(1200));
        }
        std::printf("CPU time of the whole process, polling the simulated bus, over %d s each in %d alternating\n"
                    "rounds (user + system), the table holding %zu rows at the start:\n",
                    rounds * roundSeconds, rounds, size_t(journal->Newest()));
        double openMs = 0, closedMs = 0;
        const uint64_t recordedBefore = journal->Newest();
        for (int round = 0; round < rounds; ++round) {
            monitor->show();
            RunEventLoop(std::chrono::milliseconds(1200));
            double start = CpuMs();
            RunEventLoop(std::chrono::seconds(roundSeconds));
            openMs += CpuMs() - start;
            monitor->hide();
            RunEventLoop(std::chrono::milliseconds(1200));
            start = CpuMs();
            RunEventLoop(std::chrono::seconds(roundSeconds));
            closedMs += CpuMs() - start;
            std::printf("  round %d: monitor open %6.1f ms, closed %6.1f ms (running totals)\n", round + 1, openMs,
                        closedMs);
        }
        std::printf("  %-44s %8.1f ms (%llu transactions recorded in the rounds)\n", "monitor open", openMs,
                    static_cast<unsigned long long>(journal->Newest() - recordedBefore));
        std::printf("  %-44s %8.1f ms\n", "monitor closed", closedMs);
        std::printf("  %-44s %8.2f\n", "ratio open / closed", closedMs > 0 ? openMs / closedMs : 0.0);
        // Counting events costs time of its own, so it runs in a round of its own, after the others.
        monitor->show();
        RunEventLoop(std::chrono::milliseconds(1200));
        app.Count(true);
        RunEventLoop(std::chrono::seconds(roundSeconds));
        app.Count(false);
        std::printf("  where the time went in one more round of %d s with the monitor open (receiver, event type),\n"
                    "  top events:\n",
                    roundSeconds);
        app.PrintTop(8);
    }
    dlg.CloseLink();

    kill(bus, SIGTERM);
    waitpid(bus, nullptr, 0);
    return 0;
}
