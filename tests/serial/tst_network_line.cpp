// SPDX-License-Identifier: GPL-3.0-or-later
// A bus line behind a serial device server: Debian's ser2net serving a pseudo-terminal, raw and
// over RFC 2217, restarted and taken over mid-test; and servers of the test's own for what ser2net
// cannot show (a listener that never answers, one that closes or resets the connection, one that
// keeps other line settings than asked).
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "device_name.h"
#include "device_server.h"
#include "network_line.h"
#include "pty_pair.h"

using namespace std::chrono_literals;

namespace {

// The time limit given to Open wherever a test expects it to succeed promptly; the tests about
// refusals and missing replies pass shorter limits of their own.
constexpr auto kBound = 3000ms;

// Turns the text form of a device name into the parsed one. A name that does not parse ends the
// whole run through qFatal rather than failing one row, so callers need no error path.
DeviceName Name(const std::string& text) {
    DeviceName device;
    std::string error;
    if (!ParseDeviceName(text, &device, &error)) {
        qFatal("%s", error.c_str());
    }
    return device;
}

// Each value sits at the index equal to itself, so a lost, doubled or altered byte shows up in a
// plain comparison. The last one, 0xFF, is the byte that Telnet has to escape.
std::vector<uint8_t> AllByteValues() {
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    }
    return bytes;
}

// Reads from the line until count bytes have come or 10 s have passed.
std::vector<uint8_t> ReadLine(NetworkLine& line, size_t count) {
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A lost line ends the wait early. The result can be shorter than count, and also longer,
    // since one read takes up to 512 bytes; callers compare the whole vector, so surplus bytes
    // fail a test too.
    while (got.size() < count && !line.IsGone() && std::chrono::steady_clock::now() < deadline) {
        // Waiting in slices of 100 ms lets the loop look at the deadline and at IsGone again even
        // when nothing arrives.
        pollfd waiting{line.Fd(), POLLIN, 0};
        (void)poll(&waiting, 1, 100);
        uint8_t buffer[512];
        // Read is called even after a poll that timed out; it then adds nothing. Its result is
        // unsigned and has no error value, so a loss has to be asked for through IsGone.
        const size_t n = line.Read(buffer, sizeof buffer);
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// The counterpart of ReadLine at the far end of the line: what it returns is what the server
// really put on the terminal. A failed read adds nothing and the loop goes on, so an error shows
// as a short result after 10 s.
std::vector<uint8_t> ReadMaster(int master, size_t count) {
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{master, POLLIN, 0};
        if (poll(&waiting, 1, 100) > 0) {
            uint8_t buffer[512];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                got.insert(got.end(), buffer, buffer + n);
            }
        }
    }
    return got;
}

// Waits (up to 15 s) until the line notices its connection has ended.
bool WaitGone(NetworkLine& line) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!line.IsGone() && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{line.Fd(), POLLIN, 0};
        (void)poll(&waiting, 1, 100);
        // Bytes still queued come ahead of the end of the stream, so they are read and thrown away
        // until the end itself is met.
        uint8_t buffer[64];
        (void)line.Read(buffer, sizeof buffer);
    }
    return line.IsGone();
}

// A listening socket on loopback of the test's own; what it does with a connection is the test's.
class Listener {
public:
    Listener() {
        // The socket is already listening when the constructor returns, so a client can connect
        // before Serve has reached accept: the kernel completes the connection and keeps it
        // queued.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0 in the zeroed address, which makes the kernel pick a free one;
        // getsockname then writes the chosen port back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_fd, 4) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            qFatal("no listening socket");
        }
        m_port = ntohs(address.sin_port);
    }
    // The thread uses m_fd, so it is joined before the descriptor is closed. Once Serve has been
    // called, a client must connect, or the join waits on accept.
    ~Listener() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        close(m_fd);
    }
    std::string Name(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port); }
    // Runs serve on the first connection, on a thread of its own; the connection is closed after.
    template <typename Handler> void Serve(Handler serve) {
        // Call Serve at most once per Listener: assigning to a thread that is still joinable ends
        // the program. The handler is copied, but what it captures by reference belongs to the
        // test and is used from this thread, hence the atomics in the tests.
        m_thread = std::thread([this, serve] {
            const int client = accept(m_fd, nullptr, nullptr);
            if (client >= 0) {
                serve(client);
                close(client);
            }
        });
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Reads from fd until the bytes seen so far hold pattern (or the peer stops, or 10 s pass).
bool ReadUntil(int fd, const QByteArray& pattern) {
    // Everything read is kept, because TCP may split the pattern between two reads.
    QByteArray seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!seen.contains(pattern) && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 100) > 0) {
            char buffer[256];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            // End of stream or an error returns at once. Handlers rely on this when they wait for
            // a text that is never sent: the wait lasts until the client closes, 10 s at most, and
            // keeps the connection open meanwhile.
            if (n <= 0) {
                return false;
            }
            seen.append(buffer, n);
        }
    }
    return seen.contains(pattern);
}

void SendHex(int fd, const char* hex) {
    // fromHex skips characters that are not hex digits, so the strings may be grouped with spaces.
    // An empty string sends nothing.
    const QByteArray bytes = QByteArray::fromHex(hex);
    (void)!write(fd, bytes.data(), static_cast<size_t>(bytes.size()));
}

// A pseudo-terminal served by ser2net, and a line to it.
struct Served {
    // The order of the members matters: the server is built from the path of pty, and destruction
    // runs backwards, so the line goes first, then the server, then the terminal beneath it.
    PtyPair pty{PtyPair::MasterMode::NonBlocking};
    DeviceServer server{pty.Path()};
    NetworkLine line;

    DeviceName Device(bool telnet) const { return Name(telnet ? server.TelnetName() : server.RawName()); }
    // Starts the server and opens the line; empty when both worked, else why not.
    std::string Start(bool telnet, const SerialLine& settings = SerialLine{}) {
        std::string why;
        // The server has to be up before the line is opened; its own reason is passed on when it
        // does not start, so a failing test tells the two cases apart.
        if (!server.Start(&why)) {
            return why;
        }
        return line.Open(Device(telnet), settings, kBound) ? std::string() : line.LastErrorText();
    }
};

} // namespace

// Qt Test runs each test once per row of the function with the same name and the ending _data. No
// state is kept in the class: each run builds its own servers and lines, so rows do not depend on
// each other.
class TestNetworkLine : public QObject {
    Q_OBJECT

private slots:
    void everyByteBothWays_data();
    void everyByteBothWays();
    void speedReachesTheLine_data();
    void speedReachesTheLine();
    void settingsNotKept_data();
    void settingsNotKept();
    void openRefused_data();
    void openRefused();
    void silentRawServerIsNoLoss();
    void lossLikeAPulledAdapter_data();
    void lossLikeAPulledAdapter();
    void halfOpenNoticedWithinSeconds_data();
    void halfOpenNoticedWithinSeconds();
    void serverRestartedThenBack_data();
    void serverRestartedThenBack();
    void discardDropsStaleBytes_data();
    void discardDropsStaleBytes();
};

// These two rows also serve the restart and discard tests, which call this function from their own
// _data functions.
void TestNetworkLine::everyByteBothWays_data() {
    QTest::addColumn<bool>("telnet");
    QTest::newRow("raw TCP") << false;
    QTest::newRow("RFC 2217") << true;
}

void TestNetworkLine::everyByteBothWays() {
    QFETCH(bool, telnet);
    Served s;
    const std::string why = s.Start(telnet);
    QVERIFY2(why.empty(), why.c_str());
    NetworkLine& line = s.line;
    PtyPair& pty = s.pty;
    QVERIFY2(line.SettingsWarning().empty(), line.SettingsWarning().c_str());

    // The request block's filler is fourteen 0xFF: as data, never as Telnet commands.
    std::vector<uint8_t> request = AllByteValues();
    // The request is now 270 bytes, 15 of them 0xFF. Over RFC 2217 each 0xFF travels doubled,
    // which makes 285 bytes on the network, yet exactly 270 must come out at the terminal.
    request.insert(request.end(), 14, 0xFF);
    QCOMPARE(line.Write(request.data(), request.size()), WriteOutcome::Sent);
    QCOMPARE(ReadMaster(pty.Master(), request.size()), request);

    const std::vector<uint8_t> answer = AllByteValues();
    QCOMPARE(write(pty.Master(), answer.data(), answer.size()), ssize_t{256});
    // The way back needs the reverse: the server doubles the 0xFF and the line must hand over a
    // single one, with no Telnet bytes mixed into the data.
    QCOMPARE(ReadLine(line, answer.size()), answer);
    QVERIFY(!line.IsGone());
}

// cfgetospeed reports a termios constant, so each row holds the speed in both forms. Neither speed
// is the server's own 9600, so a request that got lost cannot pass unnoticed.
void TestNetworkLine::speedReachesTheLine_data() {
    QTest::addColumn<uint>("speed");
    QTest::addColumn<uint>("constant");
    QTest::newRow("19200") << 19200u << uint{B19200};
    QTest::newRow("4800") << 4800u << uint{B4800};
}

void TestNetworkLine::speedReachesTheLine() {
    QFETCH(uint, speed);
    QFETCH(uint, constant);
    Served s;
    const std::string why = s.Start(true, SerialLine{speed, 8, 2, 0});
    QVERIFY2(why.empty(), why.c_str());
    // Only the speed is compared on the terminal below; that the server kept the other settings
    // shows in the empty warning.
    QVERIFY2(s.line.SettingsWarning().empty(), s.line.SettingsWarning().c_str());
    QCOMPARE(uint{cfgetospeed(&static_cast<const termios&>(s.pty.SlaveSettings()))}, constant);

    // Raw TCP leaves the line as the server holds it (9600 in its configuration).
    NetworkLine raw;
    // The same speed is asked for over raw TCP, which has no way to carry it. Open must still
    // succeed, and without a warning, since no reply exists to compare with.
    QVERIFY2(raw.Open(s.Device(false), SerialLine{speed, 8, 0, 0}, kBound), raw.LastErrorText().c_str());
    QVERIFY(raw.SettingsWarning().empty());
}

void TestNetworkLine::settingsNotKept_data() {
    QTest::addColumn<QByteArray>("replies"); // in hex, sent once the four requests have come
    QTest::addColumn<QString>("warning");
    // The value in the first reply, 0x2580, is 9600, while 19200 was asked. The other three
    // settings are confirmed as asked and must not appear in the warning.
    QTest::newRow("kept its own speed")
        << QByteArray("fffa2c6500002580fff0 fffa2c6608fff0 fffa2c6701fff0 fffa2c6801fff0")
        << "kept 9600 bit/s where 19200 was asked";
    // With no reply to any request, the four settings are named together in one sentence.
    QTest::newRow("no replies at all") << QByteArray("") << "did not confirm its speed, data bits, parity, stop bits";
    // Here the speed is confirmed (0x4b00 is 19200) and two other settings differ, so the warning
    // has to join both differences and leave the speed out.
    QTest::newRow("kept 7 data bits and odd parity")
        << QByteArray("fffa2c65 00004b00 fff0 fffa2c6607fff0 fffa2c6702fff0 fffa2c6801fff0")
        << "kept 7 data bits where 8 were asked, odd parity where no parity was asked";
}

void TestNetworkLine::settingsNotKept() {
    QFETCH(QByteArray, replies);
    QFETCH(QString, warning);
    Listener server;
    std::atomic<bool> sawRequests{false};
    server.Serve([&](int client) {
        // The server's side of the exchange goes step by step: wait for the client's offer of the
        // option, accept it, wait for the last of the four requests, then reply. Returning early
        // closes the connection, which makes Open fail.
        if (!ReadUntil(client, QByteArray::fromHex("fffb2c"))) {
            return;
        }
        SendHex(client, "fffd2c");
        // Set before any reply goes out, so it already holds its result when Open returns on the
        // replies.
        sawRequests = ReadUntil(client, QByteArray::fromHex("fffa2c04"));
        SendHex(client, replies.replace(' ', "").constData());
        ReadUntil(client, "never sent"); // until the client closes
    });
    NetworkLine line;
    // Without replies Open waits out its bound and still opens.
    QVERIFY2(line.Open(Name(server.Name("rfc2217")), SerialLine{19200, 8, 0, 0}, 1500ms),
             line.LastErrorText().c_str());
    QVERIFY(sawRequests);
    // The whole text is compared, not a part of it, so a setting wrongly added to the warning
    // fails as well.
    QCOMPARE(QString::fromStdString(line.SettingsWarning()), server.Name("rfc2217").data() + QString(" ") + warning);
    // Closing ends the handler's last wait; otherwise the listener's destructor would sit in join
    // until that wait runs out.
    line.Close();
}

void TestNetworkLine::openRefused_data() {
    QTest::addColumn<QString>("kind"); // of server
    QTest::addColumn<QString>("scheme");
    // A regular expression, searched for anywhere in the error text.
    QTest::addColumn<QString>("why");
    QTest::newRow("nothing listens") << "none" << "tcp" << "refused the connection";
    QTest::newRow("nothing listens, RFC 2217") << "none" << "rfc2217" << "refused the connection";
    // The 1000 ms in the text is the limit the test passes to Open; the two have to be changed
    // together.
    QTest::newRow("listener that never answers the option")
        << "silent" << "rfc2217" << "did not answer the COM port option within 1000 ms";
    QTest::newRow("server that refuses the option") << "refusing" << "rfc2217" << "refused the COM port option";
    // Either word is right: a socket closed with unread bytes sends a reset, one closed with
    // nothing unread ends normally. Which happens depends on whether the client's first bytes
    // arrived before the close.
    QTest::newRow("server that closes at once") << "closing" << "rfc2217" << "(closed|reset) the connection";
    // The ending .invalid is reserved and never resolves, so the row does not depend on the
    // network it runs in.
    QTest::newRow("name that cannot be looked up") << "unknown host" << "tcp" << "cannot be looked up";
}

void TestNetworkLine::openRefused() {
    QFETCH(QString, kind);
    QFETCH(QString, scheme);
    QFETCH(QString, why);
    std::string name = scheme.toStdString() + "://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
    // Built for each row, but without Serve it starts no thread, so rows that do not use it cost
    // nothing.
    Listener server;
    if (kind == "unknown host") {
        name = "tcp://no-such-box.invalid:4001";
    } else if (kind != "none") {
        name = server.Name(scheme.toLatin1().constData());
        server.Serve([&](int client) {
            // For "closing" neither branch applies: the handler returns at once and Serve closes
            // the connection. For "refusing" the connection stays open after the answer, so that
            // the refusal, not a close, is what makes Open fail.
            if (kind == "refusing") {
                SendHex(client, "fffe2c");
            }
            if (kind != "closing") {
                ReadUntil(client, "never sent");
            }
        });
    }
    NetworkLine line;
    QVERIFY(!line.Open(Name(name), SerialLine{}, 1000ms));
    const QString text = QString::fromStdString(line.LastErrorText());
    // The message has to begin with the device name as the user wrote it, so that it is clear
    // which line failed.
    QVERIFY2(text.startsWith(QString::fromStdString(name)), qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression(why)), qPrintable(text));
    QVERIFY(!line.IsOpen());
}

// A raw server that never sends a byte is a bus where nobody answers, not a lost line.
void TestNetworkLine::silentRawServerIsNoLoss() {
    Listener server;
    std::atomic<bool> got{false};
    server.Serve([&](int client) {
        got = ReadUntil(client, "\x01\x02");
        ReadUntil(client, "never sent");
    });
    NetworkLine line;
    QVERIFY2(line.Open(Name(server.Name("tcp")), SerialLine{}, kBound), line.LastErrorText().c_str());
    const uint8_t request[] = {1, 2};
    QCOMPARE(line.Write(request, sizeof request), WriteOutcome::Sent);
    pollfd waiting{line.Fd(), POLLIN, 0};
    // A result of 0 is the timeout: nothing became readable for 300 ms, neither data nor the end
    // of the stream.
    QCOMPARE(poll(&waiting, 1, 300), 0);
    uint8_t buffer[8];
    // Read gives 0 both for a quiet line and for an ended one; the IsGone check that follows tells
    // them apart.
    QCOMPARE(line.Read(buffer, sizeof buffer), size_t{0});
    QVERIFY(!line.IsGone());
    line.Close();
    QVERIFY(got);
}

void TestNetworkLine::lossLikeAPulledAdapter_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("server closes, raw") << "close" << "tcp" << "closed the connection";
    QTest::newRow("server resets, raw") << "reset" << "tcp" << "reset the connection";
    QTest::newRow("server resets, RFC 2217") << "reset" << "rfc2217" << "reset the connection";
    QTest::newRow("ser2net stopped, raw") << "stop ser2net" << "tcp" << "closed the connection";
    QTest::newRow("ser2net stopped, RFC 2217") << "stop ser2net" << "rfc2217" << "closed the connection";
    QTest::newRow("another client takes the port") << "newer client" << "rfc2217" << "closed the connection";
}

void TestNetworkLine::lossLikeAPulledAdapter() {
    QFETCH(QString, how);
    QFETCH(QString, scheme);
    QFETCH(QString, sentence);
    PtyPair pty(PtyPair::MasterMode::NonBlocking);
    DeviceServer ser2net(pty.Path());
    Listener own;
    std::string name;
    // Holds the test's own server back until Open has returned. Without it the connection could
    // end during Open, which would test a refused open instead of a loss.
    std::atomic<bool> end{false};
    if (how == "close" || how == "reset") {
        name = own.Name(scheme.toLatin1().constData());
        own.Serve([&](int client) {
            // Open over RFC 2217 succeeds only after the option is accepted, so the handler has to
            // play that exchange through before it can break the connection.
            if (scheme == "rfc2217") {
                ReadUntil(client, QByteArray::fromHex("fffb2c"));
                SendHex(client, "fffd2c");
                ReadUntil(client, QByteArray::fromHex("fffa2c04"));
                SendHex(client, "fffa2c650000 2580fff0 fffa2c6608fff0 fffa2c6701fff0 fffa2c6801fff0");
            }
            while (!end) {
                std::this_thread::yield();
            }
            if (how == "reset") {
                const linger abort{1, 0}; // a close that sends RST, as a server process killed mid-talk
                setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
        });
    } else {
        std::string why;
        QVERIFY2(ser2net.Start(&why), why.c_str());
        name = scheme == "tcp" ? ser2net.RawName() : ser2net.TelnetName();
    }
    NetworkLine line;
    QVERIFY2(line.Open(Name(name), SerialLine{}, kBound), line.LastErrorText().c_str());
    QVERIFY(!line.IsGone());
    // Declared outside the branch so that the second client stays connected while the loss of the
    // first is checked.
    NetworkLine newer;
    if (how == "stop ser2net") {
        ser2net.Stop();
    } else if (how == "newer client") {
        // Opening the same name again must succeed; the server then drops the older client, and
        // that is the loss the first line has to report.
        QVERIFY2(newer.Open(Name(name), SerialLine{}, kBound), newer.LastErrorText().c_str());
    } else {
        end = true;
    }
    QVERIFY(WaitGone(line));
    QVERIFY2(QString::fromStdString(line.LossText()).startsWith(QString::fromStdString(name) + " " + sentence),
             line.LossText().c_str());
    const uint8_t request[] = {1};
    // A write on a lost line reports Gone instead of Sent, and its text is the loss text itself,
    // so the cause is still named to a caller that only writes.
    QCOMPARE(line.Write(request, 1), WriteOutcome::Gone);
    QCOMPARE(QString::fromStdString(line.LastWriteText()), QString::fromStdString(line.LossText()));
}

void TestNetworkLine::halfOpenNoticedWithinSeconds_data() {
    QTest::addColumn<bool>("request");
    QTest::newRow("a request goes unacknowledged") << true;
    QTest::newRow("silence, no request") << false;
}

// A box that lost power sends nothing more, not even a reset: every packet between the two sides
// dropped (nftables, in a network namespace of a child of the test's own, so that no other traffic
// is touched). Without keepalive and a bound on unacknowledged bytes this would wait for hours.
void TestNetworkLine::halfOpenNoticedWithinSeconds() {
    QFETCH(bool, request);
    int report[2];
    // The child cannot use the test macros, so it sends its outcome as text through this pipe and
    // the parent judges it.
    QVERIFY(pipe(report) == 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        close(report[0]);
        // Each path of the child ends here. _exit skips destructors and exit handlers, so the
        // child neither waits for the listener's thread nor runs on into the parent's part of the
        // test.
        auto finish = [&](const std::string& what) {
            (void)!write(report[1], what.data(), what.size());
            _exit(0);
        };
        // A new network namespace starts with its loopback interface down, so it has to be brought
        // up first. The listener is created after this, which places its socket in the new
        // namespace.
        if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
            finish("no network namespace of its own (the test needs root)");
        }
        Listener server;
        server.Serve([](int client) { ReadUntil(client, "never sent"); });
        NetworkLine line;
        if (!line.Open(Name(server.Name("tcp")), SerialLine{}, kBound)) {
            finish("open: " + line.LastErrorText());
        }
        const std::string port = server.Name("tcp").substr(server.Name("tcp").rfind(':') + 1);
        // On loopback both ends send through the output hook, so one rule per direction cuts both.
        // The rules come after Open, whose handshake they would otherwise drop.
        const std::string drop = "nft add table inet box && nft add chain inet box out '{ type filter hook output "
                                 "priority 0; }' && nft add rule inet box out tcp dport " + port +
                                 " drop && nft add rule inet box out tcp sport " + port + " drop";
        if (std::system(drop.c_str()) != 0) {
            finish("nft cannot drop the packets (apt-get install nftables)");
        }
        const auto start = std::chrono::steady_clock::now();
        if (request) {
            const uint8_t bytes[] = {0x01, 0x02};
            // Still expected to be Sent: the kernel takes the bytes into its buffer, and that they
            // never arrive shows only later.
            if (line.Write(bytes, sizeof bytes) != WriteOutcome::Sent) {
                finish("write: " + line.LastWriteText());
            }
        }
        const bool gone = WaitGone(line);
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        finish((gone ? "gone after " + std::to_string(seconds) + " s: " + line.LossText() : "never noticed"));
    }
    // The parent has to give up its own writing end, or the read loop below would never see the
    // end of the pipe.
    close(report[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    qInfo("%s", text.c_str());
    // The text alone decides. Any other outcome, such as a missing tool or a failed open, lacks
    // this phrase and is printed as the reason for the failure.
    QVERIFY2(QString::fromStdString(text).contains("stopped answering at the network level"), text.c_str());
}

void TestNetworkLine::serverRestartedThenBack_data() {
    everyByteBothWays_data();
}

// As an adapter plugged back in: refused while the server is away, a line again once it is back.
void TestNetworkLine::serverRestartedThenBack() {
    QFETCH(bool, telnet);
    Served s;
    std::string why = s.Start(telnet, SerialLine{19200, 8, 0, 0});
    QVERIFY2(why.empty(), why.c_str());
    // Taken before the stop and used unchanged afterwards, so the restarted server must be
    // reachable under the same name.
    const DeviceName name = s.Device(telnet);
    NetworkLine& line = s.line;
    PtyPair& pty = s.pty;
    DeviceServer& server = s.server;
    server.Stop();
    QVERIFY(WaitGone(line));
    // The same object is closed and opened again, so nothing left over from the lost connection
    // may disturb the new one.
    line.Close();
    QVERIFY(!line.Open(name, SerialLine{19200, 8, 0, 0}, kBound));
    QVERIFY2(QString::fromStdString(line.LastErrorText()).contains("refused the connection"),
             line.LastErrorText().c_str());
    QVERIFY2(server.Start(&why), why.c_str());
    QVERIFY2(line.Open(name, SerialLine{19200, 8, 0, 0}, kBound), line.LastErrorText().c_str());
    // The 0xFF in the middle shows that escaping works on the reopened connection as well.
    const uint8_t request[] = {0x10, 0xFF, 0x20};
    QCOMPARE(line.Write(request, sizeof request), WriteOutcome::Sent);
    QCOMPARE(ReadMaster(pty.Master(), sizeof request), std::vector<uint8_t>(request, request + sizeof request));
    // Only RFC 2217 carries settings, so only there must the line be at 19200 after the second
    // Open.
    if (telnet) {
        QCOMPARE(uint{cfgetospeed(&static_cast<const termios&>(pty.SlaveSettings()))}, uint{B19200});
    }
}

void TestNetworkLine::discardDropsStaleBytes_data() {
    everyByteBothWays_data();
}

void TestNetworkLine::discardDropsStaleBytes() {
    QFETCH(bool, telnet);
    Served s;
    const std::string why = s.Start(telnet);
    QVERIFY2(why.empty(), why.c_str());
    NetworkLine& line = s.line;
    PtyPair& pty = s.pty;
    // Over RFC 2217 the middle byte arrives doubled, so discarding also has to cope with an
    // escaped byte.
    const uint8_t stale[] = {0x55, 0xFF, 0x55};
    QCOMPARE(write(pty.Master(), stale, sizeof stale), ssize_t{3});
    // Until the stale bytes have crossed the network, then thrown away unread.
    pollfd waiting{line.Fd(), POLLIN, 0};
    QCOMPARE(poll(&waiting, 1, 10000), 1);
    line.Discard();
    // The request follows the purge on the same stream: the server has purged before it sends
    // the request on, and the answer comes after that.
    const uint8_t request[] = {0x01};
    QCOMPARE(line.Write(request, 1), WriteOutcome::Sent);
    // The answer is written only after the request has reached the terminal; sent earlier, it
    // could be purged together with the stale bytes.
    QCOMPARE(ReadMaster(pty.Master(), 1), std::vector<uint8_t>(request, request + 1));
    const uint8_t fresh[] = {0x66, 0x67};
    QCOMPARE(write(pty.Master(), fresh, sizeof fresh), ssize_t{2});
    // A stale byte that survived would come first, for example 0x55 ahead of 0x66, and the
    // comparison would fail.
    QCOMPARE(ReadLine(line, 2), std::vector<uint8_t>(fresh, fresh + 2));
}

// No application object is created; the tests wait with poll and deadlines and need no event loop.
QTEST_APPLESS_MAIN(TestNetworkLine)
#include "tst_network_line.moc"
