// SPDX-License-Identifier: GPL-3.0-or-later
// CSerialPort on the slave end of a pseudo-terminal, the test holding the master end.
// RTS cannot be seen on a pseudo-terminal, so its order is recorded through the line-ops table,
// with the real calls still running underneath.
#include <QtTest>

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "com_map.h"
#include "line_filler.h"
#include "port_settings.h"
#include "serial_port.h"

namespace {

constexpr int kCom = 2; // the COM number the tests bind to their pseudo-terminal

// The master end of a pseudo-terminal pair; the slave path is bound to COM2. Not the shared pair
// of tests/support: that one holds a slave descriptor of its own set raw before the port opens,
// which would hide whether Open makes the line raw by itself.
class PtyPair {
public:
    PtyPair() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0 &&
            ptsname_r(m_master, name, sizeof name) == 0)
            m_slavePath = name;
        if (!m_slavePath.empty())
            SetComDevicePath(kCom, m_slavePath);
    }
    ~PtyPair() {
        CloseMaster();
        ResetComDevicePaths();
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ready() const { return m_master >= 0 && !m_slavePath.empty(); }
    int Master() const { return m_master; }
    const std::string& SlavePath() const { return m_slavePath; }
    void CloseMaster() {
        if (m_master >= 0)
            close(m_master);
        m_master = -1;
    }

    bool Send(const QByteArray& bytes) const {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    // What the port sent, until count bytes have come or five seconds have passed. A byte
    // inserted, doubled or dropped on the way shifts what follows, so comparing the first count
    // bytes is enough.
    QByteArray Receive(int count) const {
        QByteArray got;
        QDeadlineTimer deadline(5000);
        while (got.size() < count && !deadline.hasExpired()) {
            pollfd in{m_master, POLLIN, 0};
            if (poll(&in, 1, 50) <= 0)
                continue;
            char chunk[512];
            const ssize_t n = read(m_master, chunk, sizeof chunk);
            if (n > 0)
                got.append(chunk, n);
        }
        return got;
    }

private:
    int m_master = -1;
    std::string m_slavePath;
};

int QueuedOn(int fd) {
    int count = -1;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

QByteArray AllByteValues() {
    QByteArray bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[i] = char(i);
    return bytes;
}

QByteArray Pattern(int count) {
    QByteArray bytes(count, '\0');
    for (int i = 0; i < count; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

PortHandle* OpenDefault(CSerialPort& port, uint32_t speed = 9600) {
    return port.Open(kCom, speed, 8, 0, 0);
}

// Records every call through the line-ops table and runs the real one, except where a row asks
// for an interruption or a short write first.
struct Recorder {
    static inline std::vector<std::string> calls;
    static inline int writeLimit = 0;      // > 0: each write takes at most this many bytes
    static inline int writeInterrupts = 0; // the next this many writes fail with EINTR
    static inline int writeWouldBlock = 0; // the next this many writes fail with EAGAIN
    static inline int drainInterrupts = 0; // the next this many drains fail with EINTR
    static inline bool modemLines = true;  // an adapter with RTS and DTR; false: the pty's ENOTTY
    // How the driver meets RS485 mode: the real call (a pseudo-terminal refuses it), a driver
    // that takes it, or one that takes the call but drops the mode.
    enum class Rs485 { Real, Takes, Drops };
    static inline Rs485 rs485 = Rs485::Real;
    static inline serial_rs485 rs485Config{};

    static void Reset() {
        calls.clear();
        writeLimit = writeInterrupts = writeWouldBlock = drainInterrupts = 0;
        modemLines = true;
        outputHeldLooks = -1;
        rs485 = Rs485::Real;
        rs485Config = serial_rs485{};
        rs485Config.flags = SER_RS485_RTS_AFTER_SEND; // what the driver held before, to be put back
    }
    static int SetModemLines(int fd, int bits, bool on) {
        std::string name = bits == TIOCM_RTS ? "RTS" : bits == TIOCM_DTR ? "DTR" : "lines";
        calls.push_back(name + (on ? " up" : " down"));
        const int result = kRealLineOps.setModemLines(fd, bits, on);
        return modemLines ? 0 : result; // the pseudo-terminal's refusal passes through only when asked
    }
    static ssize_t Write(int fd, const void* data, size_t length) {
        calls.push_back("write");
        if (writeInterrupts > 0) {
            --writeInterrupts;
            errno = EINTR;
            return -1;
        }
        if (writeWouldBlock > 0) {
            --writeWouldBlock;
            errno = EAGAIN;
            return -1;
        }
        if (writeLimit > 0 && length > size_t(writeLimit))
            length = size_t(writeLimit);
        return kRealLineOps.write(fd, data, length);
    }
    static int Drain(int fd) {
        calls.push_back("drain");
        if (drainInterrupts > 0) {
            --drainInterrupts;
            errno = EINTR;
            return -1;
        }
        return kRealLineOps.drain(fd);
    }
    static int Queued(int fd, int* count) {
        calls.push_back("queued");
        return kRealLineOps.queued(fd, count);
    }
    static ssize_t Read(int fd, void* data, size_t length) {
        calls.push_back("read " + std::to_string(length));
        return kRealLineOps.read(fd, data, length);
    }
    // A pseudo-terminal's driver never holds output back; these stand for one that does.
    static inline int outputHeldLooks = -1; // -1: the real query; else report bytes held this many times
    static int OutputQueued(int fd, int* count) {
        if (outputHeldLooks < 0)
            return kRealLineOps.outputQueued(fd, count);
        calls.push_back("held?");
        *count = 0;
        if (outputHeldLooks > 0) {
            --outputHeldLooks;
            *count = 24;
        }
        return 0;
    }
    static int Discard(int fd, int queue) {
        calls.push_back(queue == TCIFLUSH   ? "discard input"
                        : queue == TCOFLUSH ? "discard output"
                                            : "discard");
        return kRealLineOps.discard(fd, queue);
    }
    static int GetRs485(int fd, serial_rs485* config) {
        if (rs485 == Rs485::Real)
            return kRealLineOps.getRs485(fd, config);
        *config = rs485Config;
        return 0;
    }
    static int SetRs485(int fd, const serial_rs485* config) {
        calls.push_back((config->flags & SER_RS485_ENABLED) != 0 ? "RS485 on" : "RS485 off");
        if (rs485 == Rs485::Real)
            return kRealLineOps.setRs485(fd, config);
        rs485Config = *config;
        if (rs485 == Rs485::Drops)
            rs485Config.flags &= ~uint32_t(SER_RS485_ENABLED);
        return 0;
    }
};

const SerialLineOps kRecordingOps = {Recorder::SetModemLines, Recorder::Write,    Recorder::Drain,
                                     Recorder::Queued,        Recorder::Read,     Recorder::OutputQueued,
                                     Recorder::Discard,       Recorder::GetRs485, Recorder::SetRs485};

QStringList Calls() {
    QStringList list;
    for (const std::string& call : Recorder::calls)
        list << QString::fromStdString(call);
    return list;
}

} // namespace

class TestSerialPort : public QObject {
    Q_OBJECT

private slots:
    void init() { Recorder::Reset(); }
    void cleanup() { ResetComDevicePaths(); }

    void readHandsOverQueuedBytesUpToMaximum_data();
    void readHandsOverQueuedBytesUpToMaximum();
    void readWithNothingQueuedMakesNoReadCall();
    void openDiscardsPendingInput();
    void discardInputThrowsAwayAllPending();
    void closeTwice();
    void openFailures_data();
    void openFailures();
    void secondOpenFailsInThisProcess();
    void secondOpenFailsInAnotherProcess();
    void terminalsOfOthersAreRefused_data();
    void terminalsOfOthersAreRefused();
    void ownStandardStreamsAreRefused_data();
    void ownStandardStreamsAreRefused();
    void bytesPassUnchanged_data();
    void bytesPassUnchanged();
    void everyTableSpeedIsSetExactly_data();
    void everyTableSpeedIsSetExactly();
    void lineFlagsOnTheTerminal_data();
    void lineFlagsOnTheTerminal();
    void rtsLowAfterOpenAndAroundEveryWrite();
    void writeRetries_data();
    void writeRetries();
    void hungUpDeviceNeitherBlocksNorReads();
    void writeGivesUpOnALineThatTakesNoBytes();
    void drainWaitsWithinTheBound_data();
    void drainWaitsWithinTheBound();
    void goneDevice_data();
    void goneDevice();
    void kernelRs485_data();
    void kernelRs485();
};

void TestSerialPort::readHandsOverQueuedBytesUpToMaximum_data() {
    QTest::addColumn<bool>("nonBlocking");
    QTest::newRow("blocking descriptor") << false;
    QTest::newRow("left non-blocking") << true;
}

void TestSerialPort::readHandsOverQueuedBytesUpToMaximum() {
    QFETCH(bool, nonBlocking);
    PtyPair pty;
    QVERIFY(pty.Ready());
    CSerialPort port;
    port.SetNonBlocking(nonBlocking);
    PortHandle* handle = OpenDefault(port);
    QVERIFY2(handle != nullptr, port.LastErrorText().c_str());

    const QByteArray sent = Pattern(100);
    QVERIFY(pty.Send(sent));
    QTRY_COMPARE(QueuedOn(handle->fd), 100);

    unsigned char buffer[100] = {};
    QCOMPARE(port.Read(buffer, 60), 60);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(buffer), 60), sent.left(60));
    QCOMPARE(QueuedOn(handle->fd), 40);
    QCOMPARE(port.Read(buffer, 60), 40);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(buffer), 40), sent.mid(60));
    QCOMPARE(port.Read(buffer, 60), 0);
}

void TestSerialPort::readWithNothingQueuedMakesNoReadCall() {
    PtyPair pty;
    QVERIFY(pty.Ready());
    CSerialPort port;
    port.SetLineOps(&kRecordingOps);
    PortHandle* handle = OpenDefault(port);
    QVERIFY(handle != nullptr);

    Recorder::calls.clear();
    unsigned char buffer[60];
    QCOMPARE(port.Read(buffer, 60), 0);
    QCOMPARE(Calls(), QStringList{"queued"});

    QVERIFY(pty.Send("abc"));
    QTRY_COMPARE(QueuedOn(handle->fd), 3);
    Recorder::calls.clear();
    QCOMPARE(port.Read(buffer, 60), 3);
    QCOMPARE(Calls(), (QStringList{"queued", "read 3"})); // asks for no more than is queued
    QCOMPARE(QByteArray(reinterpret_cast<char*>(buffer), 3), QByteArray("abc"));
}

// Bytes that reached the device before Open are thrown away; those that come after are delivered.
void TestSerialPort::openDiscardsPendingInput() {
    PtyPair pty;
    QVERIFY(pty.Ready());
    // A descriptor of the test's own on the slave, raw, so that the early bytes queue up visibly.
    const int early = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(early >= 0);
    termios2 raw{};
    QCOMPARE(ioctl(early, TCGETS2, &raw), 0);
    raw.c_iflag = 0;
    raw.c_lflag = 0;
    QCOMPARE(ioctl(early, TCSETS2, &raw), 0);
    QVERIFY(pty.Send("stale"));
    QTRY_COMPARE(QueuedOn(early), 5);

    CSerialPort port;
    PortHandle* handle = OpenDefault(port);
    QVERIFY(handle != nullptr);
    close(early);
    QCOMPARE(QueuedOn(handle->fd), 0);
    unsigned char buffer[60];
    QCOMPARE(port.Read(buffer, 60), 0);

    QVERIFY(pty.Send("fresh"));
    QTRY_COMPARE(QueuedOn(handle->fd), 5);
    QCOMPARE(port.Read(buffer, 60), 5);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(buffer), 5), QByteArray("fresh"));
}

// More than the line discipline holds (the kernel keeps the rest back in buffers of its own and
// hands it on as room is made): all of it goes, none comes up later.
void TestSerialPort::discardInputThrowsAwayAllPending() {
    PtyPair pty;
    QVERIFY(pty.Ready());
    CSerialPort port;
    port.SetLineOps(&kRecordingOps);
    PortHandle* handle = OpenDefault(port);
    QVERIFY(handle != nullptr);
    QVERIFY(pty.Send(Pattern(8000)));
    QTRY_VERIFY(QueuedOn(handle->fd) >= 4000);

    Recorder::calls.clear();
    QCOMPARE(port.DiscardInput(), 1);
    QCOMPARE(Calls(), QStringList{"discard input"});
    QTest::qWait(100);
    QCOMPARE(QueuedOn(handle->fd), 0);
    QVERIFY(pty.Send("fresh"));
    QTRY_COMPARE(QueuedOn(handle->fd), 5);
    unsigned char buffer[60];
    QCOMPARE(port.Read(buffer, 60), 5);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(buffer), 5), QByteArray("fresh"));

    port.Close();
    Recorder::calls.clear();
    QCOMPARE(port.DiscardInput(), 0);
    QCOMPARE(Calls(), QStringList());
}

void TestSerialPort::closeTwice() {
    PtyPair pty;
    QVERIFY(pty.Ready());
    CSerialPort port;
    port.SetLineOps(&kRecordingOps);
    QVERIFY(OpenDefault(port) != nullptr);
    QVERIFY(port.IsOpen());
    QCOMPARE(port.Close(), 1);
    QCOMPARE(port.Close(), 0);
    QVERIFY(!port.IsOpen());

    // Closed: nothing is sent, nothing read, and the modem lines are left alone.
    Recorder::calls.clear();
    const unsigned char block[3] = {1, 2, 3};
    unsigned char buffer[60];
    QCOMPARE(port.Write(block, 3), 0);
    QCOMPARE(port.Read(buffer, 60), 0);
    QCOMPARE(Calls(), QStringList());

    // Closed cleanly, lock included: it opens again.
    QVERIFY(OpenDefault(port) != nullptr);
}

void TestSerialPort::openFailures_data() {
    QTest::addColumn<QString>("path"); // bound to COM2; empty: leave the default
    QTest::addColumn<int>("comPort");
    QTest::addColumn<uint>("speed");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("textPart");

    const QString missing = "/dev/orvel-no-such-tty";
    QTest::newRow("missing device") << missing << kCom << 9600u << 8 << 0 << 0 << ENOENT << "No such device";
    QTest::newRow("not a terminal") << "/dev/null" << kCom << 9600u << 8 << 0 << 0 << ENOTTY
                                    << "not a serial port";
    // Made by the test in a directory of its own: <dir>, <dir>/fifo, <dir>/file.
    QTest::newRow("FIFO") << "<fifo>" << kCom << 9600u << 8 << 0 << 0 << ENOTTY
                          << "is a FIFO, not a serial port";
    QTest::newRow("regular file") << "<file>" << kCom << 9600u << 8 << 0 << 0 << ENOTTY
                                  << "is a regular file, not a serial port";
    QTest::newRow("directory") << "<dir>" << kCom << 9600u << 8 << 0 << 0 << ENOTTY
                               << "is a directory, not a serial port";
    QTest::newRow("multiplexer") << "/dev/ptmx" << kCom << 9600u << 8 << 0 << 0 << ENOTTY
                                 << "pseudo-terminal multiplexer, not a serial port";
    QTest::newRow("COM0") << QString() << 0 << 9600u << 8 << 0 << 0 << ENODEV << "COM1 to COM8";
    QTest::newRow("COM9") << QString() << 9 << 9600u << 8 << 0 << 0 << ENODEV << "COM1 to COM8";
    QTest::newRow("speed 0") << missing << kCom << 0u << 8 << 0 << 0 << EINVAL << "Unsupported line settings";
    QTest::newRow("6 data bits") << missing << kCom << 9600u << 6 << 0 << 0 << EINVAL
                                 << "Unsupported line settings";
    QTest::newRow("parity code 3") << missing << kCom << 9600u << 8 << 3 << 0 << EINVAL
                                   << "Unsupported line settings";
    QTest::newRow("stop code 1") << missing << kCom << 9600u << 8 << 0 << 1 << EINVAL
                                 << "Unsupported line settings";
}

void TestSerialPort::openFailures() {
    QFETCH(QString, path);
    QFETCH(int, comPort);
    QFETCH(uint, speed);
    QFETCH(int, dataBits);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(int, error);
    QFETCH(QString, textPart);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (path == "<fifo>") {
        path = dir.filePath("fifo");
        QCOMPARE(mkfifo(path.toLocal8Bit().constData(), 0600), 0);
    } else if (path == "<file>") {
        path = dir.filePath("file");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (path == "<dir>") {
        path = dir.path();
    }
    if (!path.isEmpty())
        QVERIFY(SetComDevicePath(kCom, path.toStdString()));
    CSerialPort port;
    port.SetLineOps(&kRecordingOps);
    QVERIFY(port.Open(comPort, speed, uint8_t(dataBits), uint8_t(parity), uint8_t(stopBits)) == nullptr);
    QVERIFY(!port.IsOpen());
    QCOMPARE(port.LastError(), error);
    QVERIFY2(QString::fromStdString(port.LastErrorText()).contains(textPart), port.LastErrorText().c_str());

    const unsigned char block[3] = {1, 2, 3};
    unsigned char buffer[60];
    QCOMPARE(port.Write(block, 3), 0);
    QCOMPARE(port.Read(buffer, 60), 0);
    QCOMPARE(port.Close(), 0);
    QCOMPARE(Calls(), QStringList()); // RTS never touched, nothing written or read
}

void TestSerialPort::secondOpenFailsInThisProcess() {
    PtyPair pty;
    QVERIFY(pty.Ready());
    {
        CSerialPort first;
        PortHandle* handle = OpenDefault(first);
        QVERIFY(handle != nullptr);
        CSerialPort second;
        QVERIFY(OpenDefault(second) == nullptr);
        QCOMPARE(second.LastError(), EBUSY);
        QVERIFY2(second.LastErrorText().find("busy") != std::string::npos, second.LastErrorText().c_str());
        // The refused open left the holder's exclusive mark in place.
        int exclusive = 0;
        QCOMPARE(ioctl(handle->fd, TIOCGEXCL, &exclusive), 0);
        QCOMPARE(exclusive, 1);

        // A port that is open refuses another Open and keeps working.
        QVERIFY(OpenDefault(first) == nullptr);
        QVERIFY(first.IsOpen());
        const unsigned char byte = 0x5A;
        QCOMPARE(first.Write(&byte, 1), 1);
        QCOMPARE(pty.Receive(1), QByteArray("\x5A"));

        QCOMPARE(first.Close(), 1);
        QVERIFY(OpenDefault(second) != nullptr);
    } // the destructor closes
    CSerialPort third;
    QVERIFY(OpenDefault(third) != nullptr);
}

// Root is not turned away by TIOCEXCL; the lock must do it, across processes too.
void TestSerialPort::secondOpenFailsInAnotherProcess() {
    PtyPair pty;
    QVERIFY(pty.Ready());
    const auto tryInChild = []() {
        const pid_t child = fork();
        if (child == 0) {
            CSerialPort port;
            const int code = OpenDefault(port) != nullptr ? 0 : port.LastError() == EBUSY ? 1 : 2;
            port.Close();
            _exit(code);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    };

    CSerialPort port;
    QVERIFY(OpenDefault(port) != nullptr);
    QCOMPARE(tryInChild(), 1); // busy
    port.Close();
    QCOMPARE(tryInChild(), 0); // free again
}

void TestSerialPort::ownStandardStreamsAreRefused_data() {
    QTest::addColumn<int>("stream");
    QTest::addColumn<QString>("name");
    QTest::newRow("standard input") << 0 << "standard input";
    QTest::newRow("standard output") << 1 << "standard output";
    QTest::newRow("standard error") << 2 << "standard error";
}

// This program's own stream on a terminal that no session controls (a supervisor's pty): no
// session check sees it, yet raw mode and poll frames would go into its own messages.
void TestSerialPort::ownStandardStreamsAreRefused() {
    QFETCH(int, stream);
    QFETCH(QString, name);
    PtyPair pty;
    QVERIFY(pty.Ready());
    const int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(slave >= 0);
    std::fflush(nullptr);
    const int saved = dup(stream);
    QVERIFY(saved >= 0);
    QCOMPARE(dup2(slave, stream), stream);
    CSerialPort port;
    const bool opened = OpenDefault(port) != nullptr;
    const int error = port.LastError();
    const std::string text = port.LastErrorText();
    dup2(saved, stream);
    close(saved);
    close(slave);
    QVERIFY(!opened);
    QCOMPARE(error, EBUSY);
    QCOMPARE(QString::fromStdString(text),
             QString::fromStdString(pty.SlavePath()) + " is this program's own " + name + ", not a free serial port.");
    // Once it is no stream of this program, the same device is taken.
    QVERIFY(OpenDefault(port) != nullptr);
}

void TestSerialPort::terminalsOfOthersAreRefused_data() {
    QTest::addColumn<bool>("session");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a session's controlling terminal") << true << "is the terminal of a running session";
    // An ordinary user is turned away by the open itself, root by the mark read before taking it.
    QTest::newRow("held exclusively by another program") << false << "is busy: another program holds it";
}

// Another process holds the terminal: as its session's controlling terminal (a shell's), or
// with its exclusive mark. The port is refused with a reason, touches nothing on the line, and
// the holder's mark is still there after the refusal and after the port's Close.
void TestSerialPort::terminalsOfOthersAreRefused() {
    QFETCH(bool, session);
    QFETCH(QString, reason);
    PtyPair pty;
    QVERIFY(pty.Ready());
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};
    QCOMPARE(pipe(ready), 0);
    QCOMPARE(pipe(release), 0);
    const pid_t holder = fork();
    QVERIFY(holder >= 0);
    if (holder == 0) {
        close(ready[0]);
        close(release[1]);
        // A new session's leader opening a terminal without O_NOCTTY makes it the session's own.
        if (session && setsid() < 0)
            _exit(10);
        const int fd = open(pty.SlavePath().c_str(), session ? O_RDWR : O_RDWR | O_NOCTTY);
        if (fd < 0 || (!session && ioctl(fd, TIOCEXCL) != 0))
            _exit(11);
        pid_t sid = 0;
        if (session && (ioctl(fd, TIOCGSID, &sid) != 0 || sid != getpid()))
            _exit(12);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1)
            _exit(13);
        int exclusive = 0;
        if (!session && (ioctl(fd, TIOCGEXCL, &exclusive) != 0 || exclusive != 1))
            _exit(14); // the mark was taken away
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    // However the test ends, the holder is let go and reaped.
    const auto letGo = qScopeGuard([&] {
        if (release[1] >= 0)
            close(release[1]);
        close(ready[0]);
        waitpid(holder, nullptr, 0);
    });
    char byte = 0;
    QCOMPARE(read(ready[0], &byte, 1), ssize_t(1));
    termios2 before{};
    QCOMPARE(ioctl(pty.Master(), TCGETS2, &before), 0);

    {
        CSerialPort port;
        port.SetLineOps(&kRecordingOps);
        QVERIFY(OpenDefault(port) == nullptr);
        QCOMPARE(port.LastError(), EBUSY);
        QVERIFY2(QString::fromStdString(port.LastErrorText()).contains(reason), port.LastErrorText().c_str());
        QVERIFY2(QString::fromStdString(port.LastErrorText()).startsWith(QString::fromStdString(pty.SlavePath())),
                 port.LastErrorText().c_str());
        QCOMPARE(port.Close(), 0);
        QCOMPARE(Calls(), QStringList()); // no modem line, no write
    }
    termios2 after{};
    QCOMPARE(ioctl(pty.Master(), TCGETS2, &after), 0);
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(after.c_iflag, before.c_iflag);
    QCOMPARE(after.c_cflag, before.c_cflag);
    QCOMPARE(QueuedOn(pty.Master()), 0);

    QCOMPARE(write(release[1], &byte, 1), ssize_t(1));
    close(release[1]);
    release[1] = -1;
    int status = 0;
    QCOMPARE(waitpid(holder, &status, 0), holder);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestSerialPort::bytesPassUnchanged_data() {
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::newRow("8N1") << 8 << 0 << 0;
    QTest::newRow("7E1") << 7 << 2 << 0;
    QTest::newRow("8O2") << 8 << 1 << 2;
}

// NUL, 0xFF, XON/XOFF, CR and LF and every other value arrive as sent, in both directions.
void TestSerialPort::bytesPassUnchanged() {
    QFETCH(int, dataBits);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    PtyPair pty;
    QVERIFY(pty.Ready());
    CSerialPort port;
    PortHandle* handle = port.Open(kCom, 9600, uint8_t(dataBits), uint8_t(parity), uint8_t(stopBits));
    QVERIFY2(handle != nullptr, port.LastErrorText().c_str());

    const QByteArray all = AllByteValues() + QByteArray::fromHex("FF FF 00 11 13 0D 0A 0D");
    QCOMPARE(port.Write(reinterpret_cast<const unsigned char*>(all.constData()), int(all.size())), 1);
    QCOMPARE(pty.Receive(int(all.size())), all);

    QVERIFY(pty.Send(all));
    QTRY_COMPARE(QueuedOn(handle->fd), int(all.size()));
    QByteArray got(all.size(), '\0');
    QCOMPARE(port.Read(reinterpret_cast<unsigned char*>(got.data()), int(got.size())), int(all.size()));
    QCOMPARE(got, all);
}

void TestSerialPort::everyTableSpeedIsSetExactly_data() {
    QTest::addColumn<uint>("speed");
    for (uint32_t speed : kSpeedTable)
        QTest::addRow("%u", speed) << uint(speed);
}

void TestSerialPort::everyTableSpeedIsSetExactly() {
    QFETCH(uint, speed);
    PtyPair pty;
    QVERIFY(pty.Ready());
    CSerialPort port;
    PortHandle* handle = OpenDefault(port, speed);
    QVERIFY2(handle != nullptr, port.LastErrorText().c_str());
    termios2 line{};
    QCOMPARE(ioctl(handle->fd, TCGETS2, &line), 0);
    QCOMPARE(uint(line.c_ospeed), speed);
    QCOMPARE(uint(line.c_ispeed), speed);
}

void TestSerialPort::lineFlagsOnTheTerminal_data() {
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<bool>("nonBlocking");
    QTest::newRow("odd, two stops") << 1 << 2 << false;
    QTest::newRow("even, one stop") << 2 << 0 << false;
    QTest::newRow("even, one stop, left non-blocking") << 2 << 0 << true;
}

// What a pseudo-terminal keeps of the line: the receiver, modem status ignored, no flow control,
// no input processing, non-waiting reads, the stop bits and the parity sense.
void TestSerialPort::lineFlagsOnTheTerminal() {
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(bool, nonBlocking);
    PtyPair pty;
    QVERIFY(pty.Ready());
    CSerialPort port;
    port.SetNonBlocking(nonBlocking);
    PortHandle* handle = port.Open(kCom, 9600, 8, uint8_t(parity), uint8_t(stopBits));
    QVERIFY(handle != nullptr);
    termios2 line{};
    QCOMPARE(ioctl(handle->fd, TCGETS2, &line), 0);
    QCOMPARE(uint(line.c_cflag & (CLOCAL | CREAD)), uint(CLOCAL | CREAD));
    QCOMPARE(uint(line.c_cflag & CRTSCTS), 0u);
    QCOMPARE(bool(line.c_cflag & CSTOPB), stopBits == 2);
    QCOMPARE(bool(line.c_cflag & PARODD), parity == 1);
    QCOMPARE(uint(line.c_iflag), 0u);
    QCOMPARE(uint(line.c_lflag), 0u);
    QCOMPARE(uint(line.c_oflag), 0u);
    QCOMPARE(int(line.c_cc[VMIN]), 0);
    QCOMPARE(int(line.c_cc[VTIME]), 0);
    // Reads must not block, but writes must: the descriptor is blocking again after the open,
    // unless its owner asked to keep it non-blocking; a block still goes out whole either way.
    QCOMPARE((fcntl(handle->fd, F_GETFL) & O_NONBLOCK) != 0, nonBlocking);
    const QByteArray block = QByteArray::fromHex("02 30 31 52 58 50 30 03 6A 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
    QCOMPARE(port.Write(reinterpret_cast<const unsigned char*>(block.constData()), int(block.size())), 1);
    QCOMPARE(port.LastWrite(), WriteOutcome::Sent);
    QCOMPARE(pty.Receive(int(block.size())), block);
    QCOMPARE((fcntl(handle->fd, F_GETFL) & O_NONBLOCK) != 0, nonBlocking);
}

void TestSerialPort::rtsLowAfterOpenAndAroundEveryWrite() {
    PtyPair pty;
    QVERIFY(pty.Ready());
    CSerialPort port;
    port.SetLineOps(&kRecordingOps);
    QVERIFY(OpenDefault(port) != nullptr);
    QCOMPARE(Calls(), (QStringList{"DTR up", "RTS down"}));

    Recorder::calls.clear();
    const QByteArray first =
        QByteArray::fromHex("02 30 31 52 58 50 30 03 6A 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
    const QByteArray second =
        QByteArray::fromHex("02 39 39 52 58 53 30 03 68 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
    QCOMPARE(port.Write(reinterpret_cast<const unsigned char*>(first.constData()), int(first.size())), 1);
    QCOMPARE(port.Write(reinterpret_cast<const unsigned char*>(second.constData()), int(second.size())), 1);
    QCOMPARE(Calls(),
             (QStringList{"RTS up", "write", "drain", "RTS down", "RTS up", "write", "drain", "RTS down"}));
    QCOMPARE(pty.Receive(48), first + second);

    QCOMPARE(port.Close(), 1);
    Recorder::calls.clear();
    QCOMPARE(port.Write(reinterpret_cast<const unsigned char*>(first.constData()), int(first.size())), 0);
    QCOMPARE(Calls(), QStringList());

    // A device with no modem lines refuses RTS at open and is neither asked on every request nor
    // waited for to drain; the blocks still go out whole.
    Recorder::modemLines = false;
    QVERIFY(OpenDefault(port) != nullptr);
    Recorder::calls.clear();
    QCOMPARE(port.Write(reinterpret_cast<const unsigned char*>(first.constData()), int(first.size())), 1);
    QCOMPARE(port.LastWrite(), WriteOutcome::Sent);
    QCOMPARE(Calls(), QStringList{"write"});
    QCOMPARE(pty.Receive(24), first);
}

void TestSerialPort::writeRetries_data() {
    QTest::addColumn<int>("writeLimit");
    QTest::addColumn<int>("writeInterrupts");
    QTest::addColumn<int>("writeWouldBlock");
    QTest::addColumn<int>("drainInterrupts");
    QTest::addColumn<QStringList>("calls");

    const QStringList fiveWrites{"RTS up", "write", "write", "write", "write", "write", "drain", "RTS down"};
    QTest::newRow("partial writes") << 5 << 0 << 0 << 0 << fiveWrites;
    QTest::newRow("write interrupted")
        << 0 << 2 << 0 << 0 << QStringList{"RTS up", "write", "write", "write", "drain", "RTS down"};
    QTest::newRow("no room for a moment")
        << 0 << 0 << 1 << 0 << QStringList{"RTS up", "write", "write", "drain", "RTS down"};
    QTest::newRow("drain interrupted")
        << 0 << 0 << 0 << 2 << QStringList{"RTS up", "write", "drain", "drain", "drain", "RTS down"};
}

// However the driver takes the block, all of it goes out in order, and RTS drops only after
// the drain that finally succeeded.
void TestSerialPort::writeRetries() {
    QFETCH(int, writeLimit);
    QFETCH(int, writeInterrupts);
    QFETCH(int, writeWouldBlock);
    QFETCH(int, drainInterrupts);
    QFETCH(QStringList, calls);
    PtyPair pty;
    QVERIFY(pty.Ready());
    CSerialPort port;
    port.SetLineOps(&kRecordingOps);
    QVERIFY(OpenDefault(port) != nullptr);

    Recorder::calls.clear();
    Recorder::writeLimit = writeLimit;
    Recorder::writeInterrupts = writeInterrupts;
    Recorder::writeWouldBlock = writeWouldBlock;
    Recorder::drainInterrupts = drainInterrupts;
    const QByteArray block = Pattern(24);
    QCOMPARE(port.Write(reinterpret_cast<const unsigned char*>(block.constData()), int(block.size())), 1);
    QCOMPARE(Calls(), calls);
    QCOMPARE(pty.Receive(int(block.size())), block);
}

// The other end gone (a USB adapter pulled looks the same to the port): reads give nothing at
// once, writes neither block nor fail the caller, Close still closes.
void TestSerialPort::hungUpDeviceNeitherBlocksNorReads() {
    PtyPair pty;
    QVERIFY(pty.Ready());
    CSerialPort port;
    QVERIFY(OpenDefault(port) != nullptr);
    QVERIFY(pty.Send("late"));
    pty.CloseMaster();

    unsigned char buffer[60];
    QCOMPARE(port.Read(buffer, 60), 0);
    QVERIFY(port.IsGone());
    QCOMPARE(port.Read(buffer, 60), 0);
    const unsigned char block[3] = {1, 2, 3};
    QCOMPARE(port.Write(block, 3), 1);
    QCOMPARE(port.Close(), 1);
    QCOMPARE(port.Close(), 0);
}

// A far end that stops taking bytes (a wedged adapter, a stalled bridge): a second writer keeps
// the line's buffer full. Write gives up within its bound, throws the output away and drops RTS;
// without the bound it would sleep in the kernel for as long as nobody reads.
void TestSerialPort::writeGivesUpOnALineThatTakesNoBytes() {
    PtyPair pty;
    QVERIFY(pty.Ready());
    // Opened before the port, which turns later opens away.
    const int filler = open(pty.SlavePath().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(filler >= 0);
    CSerialPort port;
    port.SetLineOps(&kRecordingOps);
    QVERIFY(OpenDefault(port) != nullptr);
    QVERIFY(FillUntilFull(filler));

    Recorder::calls.clear();
    const QByteArray block = Pattern(24);
    const auto started = std::chrono::steady_clock::now();
    QCOMPARE(port.Write(reinterpret_cast<const unsigned char*>(block.constData()), int(block.size())), 1);
    const auto took = std::chrono::steady_clock::now() - started;
    // The bound at 9600 bit/s is 2 x 25 ms + 100 ms; this only tells a Write that returns from
    // one that does not.
    QVERIFY2(took < std::chrono::seconds(2), qPrintable(QString::number(took.count())));
    const QStringList calls = Calls();
    QVERIFY2(calls.size() >= 4 && calls.first() == "RTS up" && calls.contains("write") &&
                 calls.mid(calls.size() - 2) == (QStringList{"discard output", "RTS down"}) &&
                 !calls.contains("drain"),
             qPrintable(calls.join(", ")));
    QVERIFY(!port.IsGone());

    // The line is taken off the wedge: what was held is gone, and the next block goes out whole.
    char sink[8192];
    while (read(pty.Master(), sink, sizeof sink) > 0) {
        pollfd more{pty.Master(), POLLIN, 0};
        if (poll(&more, 1, 0) <= 0)
            break;
    }
    close(filler);
    Recorder::calls.clear();
    QCOMPARE(port.Write(reinterpret_cast<const unsigned char*>(block.constData()), int(block.size())), 1);
    QCOMPARE(Calls(), (QStringList{"RTS up", "write", "drain", "RTS down"}));
    QCOMPARE(pty.Receive(int(block.size())), block);
}

void TestSerialPort::drainWaitsWithinTheBound_data() {
    QTest::addColumn<int>("looks"); // how often the driver still holds bytes
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("the driver sends what it holds")
        << 3 << QStringList{"RTS up", "write", "held?", "held?", "held?", "held?", "drain", "RTS down"};
    // About 10^9 looks would take longer than the bound at the shortest wait between them.
    QTest::newRow("the driver never gets rid of it") << 1'000'000'000 << QStringList{};
}

// A driver that keeps the block (a wedged USB adapter) would hold tcdrain for good: the port waits
// for its queue to empty only up to the bound, drains once it has, and otherwise gives up.
void TestSerialPort::drainWaitsWithinTheBound() {
    QFETCH(int, looks);
    QFETCH(QStringList, calls);
    PtyPair pty;
    QVERIFY(pty.Ready());
    CSerialPort port;
    port.SetLineOps(&kRecordingOps);
    QVERIFY(OpenDefault(port) != nullptr);
    Recorder::calls.clear();
    Recorder::outputHeldLooks = looks;
    const QByteArray block = Pattern(24);
    const auto started = std::chrono::steady_clock::now();
    QCOMPARE(port.Write(reinterpret_cast<const unsigned char*>(block.constData()), int(block.size())), 1);
    const auto took = std::chrono::steady_clock::now() - started;
    QVERIFY2(took < std::chrono::seconds(2), "Write outlasted its bound");
    const QStringList made = Calls();
    if (!calls.isEmpty()) {
        QCOMPARE(made, calls);
        return;
    }
    QVERIFY2(made.size() > 4 && made.mid(0, 2) == (QStringList{"RTS up", "write"}) &&
                 made.mid(made.size() - 2) == (QStringList{"discard output", "RTS down"}) &&
                 !made.contains("drain"),
             qPrintable(made.mid(0, 4).join(", ") + " ... " + made.mid(made.size() - 3).join(", ")));
    // It gave up no earlier than the block's time on the wire allows for: 2 x 25 ms + 100 ms.
    QVERIFY(took >= std::chrono::milliseconds(150));
}

void TestSerialPort::goneDevice_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("nonBlocking");
    QTest::newRow("far end closed, found by Read") << "close/read" << false;
    QTest::newRow("far end closed, found by Write") << "close/write" << false;
    QTest::newRow("device node removed") << "unlink/read" << false;
    QTest::newRow("another device under the name") << "relink/read" << false;
    QTest::newRow("far end closed, found by a non-blocking Read") << "close/read" << true;
    QTest::newRow("device node removed, non-blocking") << "unlink/read" << true;
    QTest::newRow("another device under the name, non-blocking") << "relink/read" << true;
}

// The port is opened through a link, as through /dev/serial/by-id/...; the device behind it goes.
// The port says so, then neither reads, writes nor touches RTS until it is closed; closed, it
// opens what the name stands for now.
void TestSerialPort::goneDevice() {
    QFETCH(QString, how);
    QFETCH(bool, nonBlocking);
    PtyPair pty;
    PtyPair other;
    QVERIFY(pty.Ready() && other.Ready());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string link = dir.filePath("by-id-adapter").toStdString();
    QCOMPARE(symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    QVERIFY(SetComDevicePath(kCom, link));

    CSerialPort port;
    port.SetLineOps(&kRecordingOps);
    port.SetNonBlocking(nonBlocking);
    QVERIFY(OpenDefault(port) != nullptr);
    QCOMPARE(port.DevicePath(), link);
    unsigned char buffer[60];
    QCOMPARE(port.Read(buffer, 60), 0);
    QVERIFY(!port.IsGone());

    const unsigned char block[3] = {1, 2, 3};
    if (how.startsWith("close")) {
        pty.CloseMaster();
    } else {
        QCOMPARE(unlink(link.c_str()), 0);
        if (how.startsWith("relink"))
            QCOMPARE(symlink(other.SlavePath().c_str(), link.c_str()), 0);
    }
    if (how.endsWith("write"))
        QCOMPARE(port.Write(block, 3), 1);
    else
        QCOMPARE(port.Read(buffer, 60), 0);
    QVERIFY(port.IsGone());
    QVERIFY(port.IsOpen());

    Recorder::calls.clear();
    QCOMPARE(port.Read(buffer, 60), 0);
    QCOMPARE(port.Write(block, 3), 1);
    QCOMPARE(Calls(), QStringList());

    QCOMPARE(port.Close(), 1);
    QVERIFY(!port.IsGone());
    if (how.startsWith("relink")) {
        QVERIFY(OpenDefault(port) != nullptr);
        QVERIFY(!port.IsGone());
        QCOMPARE(port.Write(block, 3), 1);
        QCOMPARE(other.Receive(3), QByteArray("\x01\x02\x03"));
    } else {
        QVERIFY(OpenDefault(port) == nullptr);
    }
}

void TestSerialPort::kernelRs485_data() {
    QTest::addColumn<bool>("wanted");
    QTest::addColumn<int>("driver");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("refusal"); // part of the sentence; empty: none
    QTest::addColumn<QStringList>("openCalls");
    QTest::addColumn<QStringList>("closeCalls");

    const QStringList lines{"DTR up", "RTS down"};
    QTest::newRow("not asked for") << false << int(Recorder::Rs485::Takes) << false << QString() << lines
                                   << QStringList();
    QTest::newRow("driver takes it") << true << int(Recorder::Rs485::Takes) << true << QString()
                                     << lines + QStringList{"RS485 on"} << QStringList{"RS485 off"};
    // A pseudo-terminal has no RS485 mode: the real ioctl fails with ENOTTY.
    QTest::newRow("driver refuses") << true << int(Recorder::Rs485::Real) << false
                                    << "refuses kernel RS485 mode (Inappropriate ioctl for device)"
                                    << lines + QStringList{"RS485 on"} << QStringList();
    QTest::newRow("driver drops it") << true << int(Recorder::Rs485::Drops) << false
                                     << "does not keep kernel RS485 mode on"
                                     << lines + QStringList{"RS485 on", "RS485 off"} << QStringList();
}

// With the driver keying the transmitter, Write leaves RTS alone; a refusal names the device and
// the reason, and RTS is keyed by Write as without the mode. Close puts the driver's mode back.
void TestSerialPort::kernelRs485() {
    QFETCH(bool, wanted);
    QFETCH(int, driver);
    QFETCH(bool, active);
    QFETCH(QString, refusal);
    QFETCH(QStringList, openCalls);
    QFETCH(QStringList, closeCalls);
    PtyPair pty;
    QVERIFY(pty.Ready());
    Recorder::rs485 = Recorder::Rs485(driver);
    CSerialPort port;
    port.SetLineOps(&kRecordingOps);
    port.SetKernelRs485(wanted);
    QCOMPARE(port.KernelRs485Wanted(), wanted);
    QVERIFY(OpenDefault(port) != nullptr);
    QCOMPARE(Calls(), openCalls);
    QCOMPARE(port.KernelRs485(), active);
    const QString said = QString::fromStdString(port.Rs485Refusal());
    if (refusal.isEmpty()) {
        QCOMPARE(said, QString());
    } else {
        QVERIFY2(said.contains(QString::fromStdString(pty.SlavePath())) && said.contains(refusal) &&
                     said.contains("RTS is keyed by this program"),
                 qPrintable(said));
    }
    if (active) {
        QCOMPARE(Recorder::rs485Config.flags &
                     (SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND),
                 uint32_t(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND));
        QCOMPARE(Recorder::rs485Config.delay_rts_before_send, 0u);
        QCOMPARE(Recorder::rs485Config.delay_rts_after_send, 0u);
    }

    Recorder::calls.clear();
    const QByteArray block = Pattern(24);
    QCOMPARE(port.Write(reinterpret_cast<const unsigned char*>(block.constData()), int(block.size())), 1);
    QCOMPARE(Calls(), active ? (QStringList{"write", "drain"})
                             : (QStringList{"RTS up", "write", "drain", "RTS down"}));
    QCOMPARE(pty.Receive(int(block.size())), block);

    Recorder::calls.clear();
    QCOMPARE(port.Close(), 1);
    QCOMPARE(Calls(), closeCalls);
    QVERIFY(!port.KernelRs485());
    if (active) // the mode the driver had before, RTS high after sending
        QCOMPARE(Recorder::rs485Config.flags, uint32_t(SER_RS485_RTS_AFTER_SEND));
}

QTEST_APPLESS_MAIN(TestSerialPort)
#include "tst_serial_port.moc"
