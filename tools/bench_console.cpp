// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of the console's polling cycle: one answer tick and one request tick with the port on a
// pseudo-terminal (microseconds and heap allocations), and the CPU time of the whole console over
// a run of polling against the simulated bus, next to a bare dialog: the console's own widgets
// changing their texts and repainting the panel picture every poll period, without the port work.
// The two runs alternate in rounds of at most 10 s, so that a change in the host's load falls on
// both alike. Last, the idle cost of the demo (the simulated bus in this process, Autoscan off).
//
//   bench_console [seconds]                 seconds of each, 60 when not given
//   bench_console --instructions [seconds]  the same rounds counted in instructions by callgrind
//   bench_console --start [program]         start to first paint of the console program (the one built,
//                                           or program) and of the bare dialog
//
// Not a test: it prints figures and judges nothing.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_clock.h"
#include "com_map.h"
#include "csv_log.h"
#include "journal.h"
#include "panel_widget.h"
#include "sim_server.h"
#include "main_dialog.h"

// Heap allocations are counted for malloc as well as operator new: Qt's containers and strings
// take their memory with malloc.
#define ORVEL_COUNT_MALLOC
#include "alloc_counter.h"

namespace {

using Clock = std::chrono::steady_clock;

// An answer of controller 01: PV 21.5 with one decimal.
constexpr unsigned char kAnswer[] = {0x06, 0x02, 0x30, 0x31, 0x52, 0x44, 0x50, 0x30,
                                     0x20, 0x30, 0x32, 0x31, 0x35, 0x31, 0x03, 0x67};

struct Figures {
    double medianUs = 0, meanUs = 0;
    double allocationsPerCall = 0;
};

// Runs prepare (untimed) and work (timed) n times.
template <typename Prepare, typename Work> Figures Measure(int n, Prepare prepare, Work work) {
    std::vector<double> us;
    us.reserve(size_t(n));
    unsigned long long allocations = 0;
    for (int i = 0; i < n; ++i) {
        prepare();
        const unsigned long long before = alloc_counter::Allocations();
        const auto start = Clock::now();
        work();
        const auto end = Clock::now();
        allocations += alloc_counter::Allocations() - before;
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    Figures f;
    f.allocationsPerCall = double(allocations) / n;
    for (double u : us)
        f.meanUs += u / n;
    std::nth_element(us.begin(), us.begin() + n / 2, us.end());
    f.medianUs = us[size_t(n / 2)];
    return f;
}

template <typename Work> Figures Measure(int n, Work work) {
    return Measure(
        n, [] {}, work);
}

void Print(const char* what, const Figures& f) {
    std::printf("  %-52s median %8.2f us  mean %8.2f us  %6.2f allocations\n", what, f.medianUs, f.meanUs,
                f.allocationsPerCall);
}

// Both ends of a pseudo-terminal: the console opens the slave by its path; the bench writes
// answers into the master and takes the requests out of it.
struct Line {
    int master = -1, slave = -1;
    std::string path;

    bool Open() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        path = ptsname(master);
        slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); // keeps the master from hanging up
        termios tio{};
        if (slave < 0 || tcgetattr(slave, &tio) != 0)
            return false;
        cfmakeraw(&tio);
        return tcsetattr(slave, TCSANOW, &tio) == 0;
    }
    int QueuedAtSlave() const {
        int n = 0;
        return ioctl(slave, FIONREAD, &n) == 0 ? n : -1;
    }
    void Feed(const unsigned char* data, size_t n) const {
        if (write(master, data, n) != ssize_t(n))
            std::perror("write");
        // The terminal moves the bytes to the slave's queue on a kernel worker; wait for them.
        while (QueuedAtSlave() < int(n))
            std::this_thread::yield();
    }
    void Drain() const {
        unsigned char scratch[256];
        int n = 0;
        while (ioctl(master, FIONREAD, &n) == 0 && n > 0)
            if (read(master, scratch, sizeof scratch) <= 0)
                break;
    }
};

// Tells apart the CPU time spent inside the timer events of one object (the console's poll
// ticks, the bare dialog's repaint timer) from the rest of the event loop (deferred paints of the
// text widgets, layout, the loop itself). Per event, so that a median can be given: a run's total
// on a shared machine swings with what else runs.
class BenchApplication : public QApplication {
public:
    using QApplication::QApplication;

    // Counts the timer events of object from now on, after the figures taken so far; null stops
    // counting.
    void Watch(QObject* object) { m_watched = object; }
    // Hands over the CPU time of each event counted so far, and starts anew.
    std::vector<double> TakeEventMs() { return std::exchange(m_eventMs, {}); }

    bool notify(QObject* receiver, QEvent* event) override {
        if (receiver != m_watched || event->type() != QEvent::Timer)
            return QApplication::notify(receiver, event);
        const double start = ThreadCpuMs();
        const bool result = QApplication::notify(receiver, event);
        m_eventMs.push_back(ThreadCpuMs() - start);
        return result;
    }

private:
    QObject* m_watched = nullptr;
    std::vector<double> m_eventMs;
};

struct EventFigures {
    std::vector<double> ms;
    void Add(std::vector<double> more) { ms.insert(ms.end(), more.begin(), more.end()); }
    [[nodiscard]] double TotalMs() const { return std::accumulate(ms.begin(), ms.end(), 0.0); }
    [[nodiscard]] double MedianUs() {
        if (ms.empty())
            return 0;
        std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
        return ms[ms.size() / 2] * 1e3;
    }
};

// The process's CPU time over a run of the event loop. The first show's layout and font work
// should be over before: see Settle.
double CpuOverRun(int seconds, QObject* timed) {
    static_cast<BenchApplication*>(qApp)->Watch(timed);
    const double before = CpuMs();
    RunEventLoop(std::chrono::seconds(seconds));
    const double spent = CpuMs() - before;
    static_cast<BenchApplication*>(qApp)->Watch(nullptr);
    return spent;
}

// A poll period or two of the loop before a measured run, so that the run starts in step.
void Settle() {
    RunEventLoop(2 * kPollPeriod);
}

// Each measured run in a function of its own, kept out of line so that an instruction count can
// be collected for one run alone, without the settling before it:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*ConsolePhase*' bench_console 12
__attribute__((noinline, noipa)) double ConsolePhase(int seconds, QObject* timed) {
    return CpuOverRun(seconds, timed);
}
__attribute__((noinline, noipa)) double BarePhase(int seconds, QObject* timed) {
    return CpuOverRun(seconds, timed);
}

// The floor for the console's CPU: the console's own dialog with the port closed and polling
// stopped, whose widgets change as a poll cycle changes them and nothing more. Every poll period
// the panel picture is repainted once (deferred, as any widget update), and the texts a tick
// changes are set in the same widgets: on one tick the block-check label and the command echo, on
// the next the answer dump.
class BareTicker : public QObject {
public:
    explicit BareTicker(CTestDlg& dlg) : m_dlg(dlg) {
        connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
    }
    [[nodiscard]] QTimer* Timer() { return &m_timer; }
    void Tick() {
        static const char* const kEchoes[] = {"01RXP0", "01RXS0"};
        static const char* const kLabels[] = {"ETX,68", "ETX,69"};
        static const char* const kDumps[] = {"06 02 30 31 52 44 50 30 20 30 32 31 35 31 03 67 ",
                                             "06 02 30 31 52 44 53 30 20 30 33 30 30 31 03 71 "};
        const int turn = (m_ticks / 2) % 2;
        if (m_ticks++ % 2 == 0) {
            m_dlg.m_stcBcc->setText(QLatin1String(kLabels[turn]));
            m_dlg.m_edtCommand->setText(QLatin1String(kEchoes[turn]));
        } else {
            m_dlg.m_edtResponse->setText(QLatin1String(kDumps[turn]));
        }
        m_dlg.m_stcPanel->update();
    }

private:
    CTestDlg& m_dlg;
    QTimer m_timer;
    int m_ticks = 0;
};

// The simulated bus in a child process, so that its work stays out of the console's CPU time.
pid_t StartBusProcess(std::string* path) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        SimOptions options; // the demo's controllers, values moving
        SimServer server(options);
        std::string error;
        const bool started = server.Start(&error);
        const std::string line = started ? server.DevicePath() + "\n" : "\n";
        if (write(fds[1], line.data(), line.size()) < 0 || !started)
            _exit(1);
        close(fds[1]);
        pause(); // serves from its own thread until the parent ends it
        _exit(0);
    }
    close(fds[1]);
    char buffer[256] = {};
    const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    *path = n > 1 ? std::string(buffer, size_t(n - 1)) : std::string();
    return pid;
}

} // namespace

// Instructions of the console's and the bare dialog's rounds, counted by callgrind: this program
// runs again under valgrind once for each side, collecting only that side's rounds (the command
// docs/developing.md gives for one side). Returns the exit status.
unsigned long long CountSide(const char* self, int seconds, const char* phase, const std::string& dir) {
    const std::string out = dir + "/" + phase + ".out";
    const std::string command = "valgrind --tool=callgrind --callgrind-out-file=" + out +
                                " --collect-atstart=no --toggle-collect='*" + phase + "*' '" + self +
                                "' --phases-only " + std::to_string(seconds) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return 0;
    FILE* file = std::fopen(out.c_str(), "r");
    if (file == nullptr)
        return 0;
    char text[512];
    unsigned long long total = 0;
    while (std::fgets(text, sizeof text, file) != nullptr) {
        if (std::sscanf(text, "totals: %llu", &total) == 1 || std::sscanf(text, "summary: %llu", &total) == 1)
            break;
    }
    std::fclose(file);
    return total;
}

int CountInstructions(const char* self, int seconds) {
    char dir[] = "/tmp/bench_console.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("bench_console: mkdtemp");
        return 1;
    }
    std::printf("counting instructions with callgrind over %d s of each side (takes a few minutes)...\n",
                seconds);
    std::fflush(stdout);
    const unsigned long long console = CountSide(self, seconds, "ConsolePhase", dir);
    const unsigned long long bare = CountSide(self, seconds, "BarePhase", dir);
    if (std::system(("rm -rf '" + std::string(dir) + "'").c_str()) != 0)
        std::fprintf(stderr, "bench_console: %s left behind\n", dir);
    if (console == 0 || bare == 0) {
        std::fprintf(stderr, "bench_console: no count from callgrind (is valgrind installed?)\n");
        return 1;
    }
    std::printf("  %-52s %12llu\n", "instructions, console rounds", console);
    std::printf("  %-52s %12llu\n", "instructions, bare dialog rounds", bare);
    std::printf("  %-52s %12.2f  (target at most 1.30)\n", "instruction ratio console / bare dialog",
                double(console) / double(bare));
    return 0;
}

long long MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The bare dialog's start: a process of its own that shows the console's dialog without its port
// work and reports its first paint as the console program does under ORVEL_FIRST_PAINT_EXIT.
int BareStart(int argc, char** argv) {
    QApplication app(argc, argv);
    CTestDlg dlg;
    struct Filter : QObject {
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint && watched->isWidgetType())
                QTimer::singleShot(0, watched, [] {
                    std::printf("first-paint %lld\n", MonotonicNs());
                    std::fflush(stdout);
                    std::_Exit(0);
                });
            return false;
        }
    } filter;
    app.installEventFilter(&filter);
    dlg.show();
    return app.exec();
}

// Milliseconds from exec to the first paint reported on the child's stdout; -1 when none came.
double StartToFirstPaintMs(const std::vector<std::string>& command, bool console) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const long long start = MonotonicNs();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        if (console)
            setenv("ORVEL_FIRST_PAINT_EXIT", "1", 1);
        std::vector<char*> args;
        for (const std::string& word : command)
            args.push_back(const_cast<char*>(word.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char chunk[128];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    const size_t at = text.find("first-paint ");
    if (at == std::string::npos)
        return -1;
    return double(std::atoll(text.c_str() + at + 12) - start) / 1e6;
}

// The console program with --demo and the bare dialog started in alternating rounds (the monitor
// shut, as a user starts the console), each from exec to its first paint.
void PrintStartFigures(const char* self, const char* program) {
    const std::vector<std::string> console = {program, "--demo"};
    const std::vector<std::string> bare = {self, "--bare-start"};
    std::vector<double> consoleMs, bareMs;
    for (int round = 0; round < 21; ++round) {
        consoleMs.push_back(StartToFirstPaintMs(console, true));
        bareMs.push_back(StartToFirstPaintMs(bare, false));
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("start to first paint, median of %zu alternating rounds:\n", consoleMs.size());
    std::printf("  %-52s %8.1f ms\n", "orvelseries --demo (monitor shut)", median(consoleMs));
    std::printf("  %-52s %8.1f ms\n", "bare dialog", median(bareMs));
    std::printf("  %-52s %8.2f  (target at most 1.20)\n", "start ratio console / bare dialog",
                median(consoleMs) / median(bareMs));
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--bare-start") == 0)
        return BareStart(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--start") == 0) {
        PrintStartFigures(argv[0], argc > 2 ? argv[2] : ORVEL_CONSOLE_EXE);
        return 0;
    }
    bool instructions = false, phasesOnly = false;
    int seconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--instructions") == 0)
            instructions = true;
        else if (std::strcmp(argv[i], "--phases-only") == 0)
            phasesOnly = true;
        else
            seconds = std::max(1, std::atoi(argv[i]));
    }
    if (instructions)
        return CountInstructions(argv[0], seconds);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // Before Qt starts any thread.
    std::string busPath;
    const pid_t bus = StartBusProcess(&busPath);
    if (bus < 0 || busPath.empty()) {
        std::fprintf(stderr, "bench_console: the simulated bus did not start\n");
        return 1;
    }

    BenchApplication app(argc, argv);
    Line line;
    if (!line.Open()) {
        std::fprintf(stderr, "bench_console: no pseudo-terminal\n");
        kill(bus, SIGTERM);
        return 1;
    }
    SetComDevicePath(1, line.path);
    // The console reports to its journal as it does for its users: every tick's cost includes it.
    Journal journal;
    CTestDlg dlg;
    dlg.m_report.m_pJournal = &journal;
    dlg.show(); // initialises the dialog and opens COM1
    dlg.StopPolling();
    dlg.m_chkPnp->setChecked(false);
    dlg.UpdateAddressList(1, 1); // 01 listed and selected: its answers go to the readouts
    QApplication::processEvents();

    const int n = phasesOnly ? 1 : 2000;
    std::printf(
        "platform %s, %d calls each; allocations counted: %s\n", qPrintable(QGuiApplication::platformName()),
        n, alloc_counter::kCountsMalloc ? "malloc and operator new" : "operator new only (sanitizer build)");

    // Pieces of an answer tick.
    Reading reading;
    char text[READOUT_TEXT_SIZE];
    char dump[DUMP_TEXT_SIZE];
    std::printf("pieces of an answer tick:\n");
    Print("DecodeAnswer + FormatReading", Measure(n, [&] {
              if (DecodeAnswer(kAnswer, int(sizeof kAnswer), &reading) == AnswerOutcome::Accepted)
                  FormatReading(reading, text);
          }));
    Print("FormatHexDump of 16 bytes", Measure(n, [&] { FormatHexDump(kAnswer, int(sizeof kAnswer), dump); }));

    auto tick = [&] { dlg.OnTimer(0); };
    auto answerDue = [&] {
        line.Feed(kAnswer, sizeof kAnswer);
        dlg.m_bAnswerDue = 1;
    };
    auto requestDue = [&] {
        line.Drain();
        dlg.m_bAnswerDue = 0;
    };

    Figures shownAnswer, shownRequest;
    for (const bool shown : {false, true}) {
        if (shown) {
            dlg.show();
            QApplication::processEvents();
        } else {
            dlg.hide(); // a hidden widget's repaint does nothing: the console's own work alone
        }
        std::printf("%s:\n", shown ? "dialog shown, draws painted when the loop runs (not timed here)"
                                   : "dialog hidden, no repaint (own work)");
        dlg.m_readout.m_nRow = ROW_GREEN;
        Print("CSegmentDisplay::Draw of a 6-character readout",
              Measure(n, [&] { dlg.m_readout.Draw(PV_X, PV_Y, "  21.5"); }));
        Print("CLampDisplay::Draw", Measure(n, [&] { dlg.m_lamps.Draw(LAMP_X, RX_LAMP_Y, LAMP_ON); }));
        const Figures answer = Measure(n, answerDue, tick);
        const Figures request = Measure(n, requestDue, tick);
        Print("answer tick (read, dump, decode, list, format, draws)", answer);
        Print("request tick (discard, build, texts, write 24 bytes, lamps)", request);
        if (shown) {
            shownAnswer = answer;
            shownRequest = request;
        }
    }
    line.Drain();
    dlg.hide();

    BareTicker bare(dlg);
    dlg.show();
    QApplication::processEvents();
    std::printf("bare dialog (the console's widgets, no port work), shown:\n");
    const Figures bareTick = Measure(n, [&] {
        bare.Tick();
        QApplication::processEvents(); // the deferred repaints of the texts and the picture
    });
    Print("tick: three texts on alternate ticks, picture repainted", bareTick);
    const Figures consoleShown = Measure(n, [&] {
        answerDue();
        tick();
        QApplication::processEvents();
        requestDue();
        tick();
        QApplication::processEvents();
    });
    Print("console: answer tick + request tick, painted", consoleShown);
    line.Drain();
    std::printf("  %-52s %8.2f\n", "ratio of these medians, console / bare (two ticks each)",
                consoleShown.medianUs / (2 * bareTick.medianUs));

    // CPU time of the whole process over polling against the bare dialog, in alternating rounds
    // of at most 10 s, so that a change in the host's load falls on both alike.
    dlg.CloseLink();
    SetComDevicePath(1, busPath);
    dlg.m_chkPnp->setChecked(true);
    dlg.OpenLink();
    QApplication::processEvents();
    const int rounds = (seconds + 9) / 10;
    const int roundSeconds = (seconds + rounds - 1) / rounds;
    std::printf(
        "CPU time over %d s each, in %d alternating rounds (user + system, whole process; on a shared\n"
        "or virtual machine the time of short bursts after idle periods swings with the host's load):\n",
        rounds * roundSeconds, rounds);
    double consoleMs = 0, bareMs = 0;
    EventFigures consoleTicks, bareRepaints;
    for (int round = 0; round < rounds; ++round) {
        dlg.StartPolling();
        Settle();
        app.TakeEventMs();
        consoleMs += ConsolePhase(roundSeconds, &dlg);
        consoleTicks.Add(app.TakeEventMs());
        dlg.StopPolling();

        bare.Timer()->start(kPollPeriod);
        Settle();
        bareMs += BarePhase(roundSeconds, bare.Timer());
        bareRepaints.Add(app.TakeEventMs());
        bare.Timer()->stop();
        std::printf("  round %d: console %6.1f ms, bare dialog %6.1f ms (running totals)\n", round + 1, consoleMs,
                    bareMs);
    }
    const QString list = [&] {
        QStringList items;
        for (int i = 0; i < dlg.m_cmbAddress->count(); ++i)
            items << dlg.m_cmbAddress->itemText(i);
        return items.join(',');
    }();
    std::printf("  %-52s %8.1f ms  (list %s, PV \"%s\", SV \"%s\")\n", "console polling the simulated bus",
                consoleMs, qPrintable(list), dlg.m_szPV, dlg.m_szSV);
    std::printf("  %-52s %8.1f ms\n", "bare dialog: texts and picture every 600 ms", bareMs);
    std::printf("  %-52s %8.2f  (target at most 1.10)\n", "CPU ratio console / bare dialog",
                bareMs > 0 ? consoleMs / bareMs : 0.0);
    std::printf("  %-52s %8.1f ms  (%zu ticks, median %.1f us)\n", "  of which inside the poll ticks",
                consoleTicks.TotalMs(), consoleTicks.ms.size(), consoleTicks.MedianUs());
    std::printf("  %-52s %8.1f ms  (%zu repaints, median %.1f us)\n", "  of which inside the bare ticks",
                bareRepaints.TotalMs(), bareRepaints.ms.size(), bareRepaints.MedianUs());
    dlg.CloseLink();

    if (!phasesOnly) {
        // Idle as --demo runs with Autoscan unchecked: the bus's thread in this process, the port
        // open, no ticks. Against the dialog idle on its own.
        std::string error;
        SimServer demo{SimOptions{}};
        double demoIdleMs = -1;
        if (demo.Start(&error)) {
            SetComDevicePath(1, demo.DevicePath());
            dlg.OpenLink();
            Settle();
            demoIdleMs = CpuOverRun(seconds, nullptr);
            dlg.CloseLink();
            demo.Stop();
        }
        // The same with --log: the journal and the CSV log's writer thread, asleep until a row.
        double loggedIdleMs = -1;
        {
            char folder[] = "/tmp/bench-console-XXXXXX";
            Journal journal;
            CsvLog log(journal);
            SimServer logged{SimOptions{}};
            if (mkdtemp(folder) != nullptr && log.Open(std::string(folder) + "/bus.csv", &error) &&
                logged.Start(&error)) {
                dlg.m_report.m_pJournal = &journal;
                SetComDevicePath(1, logged.DevicePath());
                dlg.OpenLink();
                Settle();
                loggedIdleMs = CpuOverRun(seconds, nullptr);
                dlg.CloseLink();
                logged.Stop();
                dlg.m_report.m_pJournal = nullptr;
            }
            log.Close();
            const std::string remove = std::string(folder) + "/bus.csv";
            std::remove(remove.c_str());
            rmdir(folder);
        }
        Settle();
        const double bareIdleMs = CpuOverRun(seconds, nullptr);
        std::printf("idle over %d s:\n", seconds);
        std::printf("  %-52s %8.1f ms\n", "demo bus in process, Autoscan unchecked", demoIdleMs);
        std::printf("  %-52s %8.1f ms\n", "the same with --log", loggedIdleMs);
        std::printf("  %-52s %8.1f ms\n", "bare dialog", bareIdleMs);
        std::printf("  %-52s %8.1f ms per 60 s  (target at most 2)\n", "difference",
                    (demoIdleMs - bareIdleMs) * 60.0 / seconds);
        std::printf("  %-52s %8.1f ms per 60 s  (target at most 2)\n", "--log against without",
                    (loggedIdleMs - demoIdleMs) * 60.0 / seconds);
    }

    kill(bus, SIGTERM);
    waitpid(bus, nullptr, 0);
    return 0;
}
