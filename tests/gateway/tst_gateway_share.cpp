// SPDX-License-Identifier: GPL-3.0-or-later
// A bus the gateway shares: orvelctl and raw clients of the test's own on its share while the
// gateway's readings of the same bus go on to a real mosquitto and its Modbus server answers;
// writes through the share as share_writes says; hostile clients that change nothing for the
// plant; the share moved by a reload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>

#include "gateway_rig.h"
#include "protocol.h"
#include "reading_text.h"
#include "share_listener.h"

using namespace std::chrono_literals;

namespace {

QByteArray PollBlock(int address, bool sv) {
    FrameBuffer buf;
    BuildPollRequest(buf, address, sv ? 1 : 0);
    return QByteArray(reinterpret_cast<const char*>(buf), POLL_BLOCK_LENGTH);
}

QByteArray WriteBlock(int address, int raw) {
    FrameBuffer buf;
    const int length = FormatTypedCommand(buf, WriteSvText(address, raw).c_str());
    SealTypedCommand(buf, length);
    return QByteArray(reinterpret_cast<const char*>(buf), RequestBlockLength(length));
}

// A raw TCP client of the share: what it sends goes as it is, what comes back is read as it comes.
struct ShareClient {
    explicit ShareClient(int port) : raw(port) {}
    bool Send(const QByteArray& bytes) const { return raw.Send(bytes); }
    // What came back within wait: an answer is whole once its block check is in (16 or 15 bytes).
    QByteArray Answer(int count, std::chrono::milliseconds wait = 10s) const {
        return raw.Take(count, QDeadlineTimer(wait));
    }
    // Closed by the gateway within wait: an end of file or a reset.
    [[nodiscard]] bool ClosedWithin(std::chrono::milliseconds wait) const {
        pollfd ready{raw.fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(wait.count())) != 1)
            return false;
        char sink[16];
        const ssize_t n = recv(raw.fd, sink, sizeof sink, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // The local port, as the gateway's log names the client.
    [[nodiscard]] int Port() const {
        sockaddr_in at{};
        socklen_t size = sizeof at;
        getsockname(raw.fd, reinterpret_cast<sockaddr*>(&at), &size);
        return ntohs(at.sin_port);
    }
    RawClient raw;
};

int Count(const std::vector<MqttMessage>& messages, const std::string& leaf) {
    return static_cast<int>(std::count_if(messages.begin(), messages.end(), [&leaf](const MqttMessage& m) {
        return m.topic.size() > leaf.size() && m.topic.compare(m.topic.size() - leaf.size(), leaf.size(), leaf) == 0;
    }));
}

} // namespace

class TestGatewayShare : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void clientsThroughTheShare_data();
    void clientsThroughTheShare();
    void hostileClientsChangeNothing();
    void halfFrameClosed();
    void reloadMovesTheShare();

private:
    // The gateway on a bus of controllers 07 (PV 23.5, SV 30.0) and 08, every reading published,
    // its share and Modbus on free loopback ports; shareKeys go into the bus's table.
    bool StartGateway(const QString& shareKeys);
    QString Config(const QString& shareHost, int sharePort, const QString& shareKeys) const;
    // Everything the gateway said so far.
    QString Log() {
        m_log += QString::fromUtf8(m_gateway->readAllStandardError());
        return m_log;
    }
    bool WaitForLog(const QString& text, int waitMs = 20000) {
        QDeadlineTimer deadline(waitMs);
        while (!Log().contains(text) && !deadline.hasExpired())
            m_gateway->waitForReadyRead(100);
        return Log().contains(text);
    }
    QStringList Share() const { return {"--device", QStringLiteral("tcp://127.0.0.1:%1").arg(m_share)}; }

    QTemporaryDir m_dir;
    std::unique_ptr<TestBroker> m_broker;
    std::unique_ptr<TestSubscriber> m_readings;
    std::unique_ptr<SimServer> m_bus;
    std::unique_ptr<QProcess> m_gateway;
    QString m_path;
    QString m_log;
    int m_share = 0;
    int m_modbus = 0;
};

QString TestGatewayShare::Config(const QString& shareHost, int sharePort, const QString& shareKeys) const {
    return QStringLiteral("[gateway]\nname = \"plant\"\npublish = \"every\"\n[mqtt]\nport = %1\n"
                          "[modbus]\nlisten = \"127.0.0.1:%2\"\n"
                          "[[bus]]\nname = \"line1\"\ndevice = \"%3\"\nshare = \"%4:%5\"\n%6"
                          "[[bus.controller]]\naddress = 7\nallow_write = true\n"
                          "[[bus.controller]]\naddress = 8\n")
        .arg(m_broker->Port())
        .arg(m_modbus)
        .arg(QString::fromStdString(m_bus->DevicePath()), shareHost)
        .arg(sharePort)
        .arg(shareKeys);
}

bool TestGatewayShare::StartGateway(const QString& shareKeys) {
    m_bus = StartBus({{7, 23.5, 30.0, 1}, {8, 61.0, 60.0, 1}});
    m_share = FreeLoopbackPort();
    m_modbus = FreeLoopbackPort();
    m_path = WriteFile(m_dir, "share.toml", Config("127.0.0.1", m_share, shareKeys));
    m_gateway = ::StartGateway({"--config", m_path});
    return m_readings->WaitFor(Topic("orvelseries/plant/line1/07/pv"), kArrival);
}

void TestGatewayShare::init() {
    m_log.clear();
    m_broker = std::make_unique<TestBroker>();
    QVERIFY(m_broker->Start());
    m_readings = std::make_unique<TestSubscriber>(m_broker->Port(), "orvelseries/plant/line1/+/+");
    QVERIFY(m_readings->IsConnected());
}

void TestGatewayShare::cleanup() {
    if (m_gateway) {
        Signal(*m_gateway, SIGTERM);
        m_gateway->waitForFinished(10000);
    }
    m_gateway.reset();
    m_readings.reset();
    m_broker.reset();
    m_bus.reset();
}

void TestGatewayShare::clientsThroughTheShare_data() {
    QTest::addColumn<bool>("writes");
    QTest::newRow("reads only") << false;
    QTest::newRow("share_writes") << true;
}

// orvelctl reads PV and SV through the share while the gateway's readings go on; its write goes
// to the line, and shows in MQTT at once, only with share_writes; without, a raw client's writes
// bring no bytes back and are said once for its connection.
void TestGatewayShare::clientsThroughTheShare() {
    QFETCH(bool, writes);
    QVERIFY(StartGateway(writes ? "share_writes = true\n" : ""));
    const int before = Count(m_readings->Messages(), "/07/pv");
    const CtlResult pv = RunCtl(Share() + QStringList{"read", "7", "pv"});
    QVERIFY2(pv.status == 0, qPrintable(pv.err));
    QCOMPARE(pv.out.trimmed(), QStringLiteral("23.5"));
    const CtlResult sv = RunCtl(Share() + QStringList{"read", "7", "sv"});
    QVERIFY2(sv.status == 0, qPrintable(sv.err));
    QCOMPARE(sv.out.trimmed(), QStringLiteral("30.0"));
    const CtlResult scan = RunCtl(Share() + QStringList{"scan"});
    QVERIFY2(scan.status == 0, qPrintable(scan.err));
    QVERIFY2(scan.out.contains("07") && scan.out.contains("08"), qPrintable(scan.out));
    // The plant's readings went on meanwhile (a scan of 99 addresses takes several seconds).
    QVERIFY(QTest::qWaitFor([&] { return Count(m_readings->Messages(), "/07/pv") > before + 5; }, 20000));
    ModbusClient modbus(m_modbus);
    uint16_t registers[5] = {};
    QVERIFY(modbus.connected && modbus.Read(7, registers));
    QCOMPARE(static_cast<int16_t>(registers[0]), int16_t(235));
    // None of the clients' answers became a reading: everything published is the plant's values.
    for (const MqttMessage& m : m_readings->Messages()) {
        if (m.topic.ends_with("/pv") || m.topic.ends_with("/sv"))
            QVERIFY2(QString::fromStdString(m.payload).contains(QRegularExpression("\"value\":(23.5|30|61|60)")),
                     m.payload.c_str());
    }

    const CtlResult write = RunCtl(Share() + QStringList{"write", "7", "sv", "42.5"});
    if (writes) {
        QVERIFY2(write.status == 0, qPrintable(write.err));
        QCOMPARE(m_bus->WritesSeen(), uint64_t(1));
        QCOMPARE(m_bus->Controller(7).sv, 42.5);
        // Read again at once by the gateway, not at its next turn only.
        QVERIFY(m_readings->WaitFor(
            [](const MqttMessage& m) { return m.topic.ends_with("/07/sv") && m.payload.find("42.5") != std::string::npos; },
            kArrival));
        return;
    }
    QCOMPARE(write.status, 1); // no answer, as from a controller that stays silent
    QVERIFY(WaitForLog("not a read; not sent, as share_writes is off"));
    ShareClient raw(m_share);
    QVERIFY(raw.raw.connected);
    QVERIFY(raw.Send(WriteBlock(7, 425) + WriteBlock(7, 425) + WriteBlock(8, 100) + PollBlock(7, true)));
    const QByteArray answer = raw.Answer(READ_ANSWER_LENGTH);
    QCOMPARE(answer.size(), READ_ANSWER_LENGTH);
    QVERIFY2(answer.mid(ANSWER_ADDRESS_POS, 6) == "07RDS0", answer.toHex(' ').constData()); // the read's, the writes brought none
    QVERIFY(raw.Answer(1, 500ms).isEmpty());
    QCOMPARE(m_bus->WritesSeen(), uint64_t(0));
    QCOMPARE(m_bus->Controller(7).sv, 30.0);
    // Once for orvelctl's connection, once for this one whatever it sent.
    QVERIFY(QTest::qWaitFor([&] { return Log().count("not a read; not sent") >= 2; }, 10000));
    QTest::qWait(200); // a third line would have come with the second
    QCOMPARE(Log().count("not a read; not sent"), 2);
}

// At most share_clients connections, idle and half-frame clients closed, a flood served one
// request between two of the gateway's own: the plant's readings and Modbus go on throughout.
void TestGatewayShare::hostileClientsChangeNothing() {
    // The idle time leaves room for the crowd's checks below (the four taken are each watched
    // 300 ms) on a loaded machine: a taken client closed as idle before it is checked would let
    // one of the crowd in.
    QVERIFY(StartGateway("share_clients = 4\nshare_idle_s = 6\n"));
    // 100 connections in a second: four are taken, the rest closed at once.
    std::vector<std::unique_ptr<ShareClient>> crowd;
    for (int i = 0; i < 100; ++i)
        crowd.push_back(std::make_unique<ShareClient>(m_share));
    int closed = 0;
    for (const auto& c : crowd)
        closed += c->ClosedWithin(300ms) ? 1 : 0;
    QCOMPARE(closed, 96);
    QVERIFY(WaitForLog("clients already"));
    // The four taken, silent, go after share_idle_s, each said with its address.
    QVERIFY(QTest::qWaitFor([&] { return Log().count("closed after 6 s without a request") >= 4; }, 30000));
    QCOMPARE(Log().count(QRegularExpression("client 127.0.0.1:[0-9]+ connected")), 4);
    crowd.clear();

    // A flood: 1 MB outside any frame and 10,000 requests in one send, taken as fast as the share takes it.
    ShareClient flood(m_share);
    QByteArray bytes(1 << 20, 'U');
    for (int i = 0; i < 10000; ++i)
        bytes += PollBlock(7, false);
    fcntl(flood.raw.fd, F_SETFL, O_NONBLOCK);
    qsizetype sent = 0;
    QByteArray answers;
    const int readingsBefore = static_cast<int>(m_readings->Messages().size());
    const uint64_t requestsBefore = m_bus->RequestsSeen();
    // Until the gateway has published 60 more readings, feeding and draining the flood as it goes.
    while (static_cast<int>(m_readings->Messages().size()) < readingsBefore + 60) {
        const ssize_t n = send(flood.raw.fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        answers += flood.raw.Take(4096, QDeadlineTimer(50));
        QVERIFY2(m_readings->WaitFor([](const MqttMessage&) { return true; }, 5s), "the plant's readings stopped");
    }
    answers += flood.raw.Take(4096, QDeadlineTimer(200)); // the answer to the request on the line
    const auto onLine = static_cast<int64_t>(m_bus->RequestsSeen() - requestsBefore);
    const int clientAnswers = static_cast<int>(answers.size() / READ_ANSWER_LENGTH);
    // At most one client request between two of the gateway's own: its polling kept half the line
    // (the publisher may fold readings of one topic that come faster than the broker takes them,
    // so the line's count is the one to hold it to).
    const int64_t own = onLine - clientAnswers;
    qInfo("flood: %lld bytes taken, %d client answers, %lld of the gateway's own requests", static_cast<long long>(sent),
          clientAnswers, static_cast<long long>(own));
    QVERIFY2(clientAnswers <= own + 2, qPrintable(QStringLiteral("%1 client answers, %2 of the gateway's own requests")
                                                       .arg(clientAnswers).arg(own)));
    if (sent > (1 << 20)) // the garbage went through: the requests after it were answered
        QVERIFY(clientAnswers > 0);
    ModbusClient modbus(m_modbus);
    uint16_t registers[5] = {};
    QVERIFY(modbus.connected && modbus.Read(7, registers));
    QCOMPARE(static_cast<int16_t>(registers[0]), int16_t(235));
    // Every answer the flood got is controller 07's PV, whole: nothing of the gateway's own.
    for (qsizetype at = 0; at + READ_ANSWER_LENGTH <= answers.size(); at += READ_ANSWER_LENGTH)
        QVERIFY2(answers.mid(at + ANSWER_ADDRESS_POS, 6) == "07RDP0", answers.mid(at, 16).toHex(' ').constData());
    QCOMPARE(answers.size() % READ_ANSWER_LENGTH, 0);
}

// Half a frame and then silence, well within share_idle_s: closed, said with its address.
void TestGatewayShare::halfFrameClosed() {
    QVERIFY(StartGateway(""));
    ShareClient half(m_share);
    QVERIFY(half.Send(PollBlock(7, false).left(5)));
    QVERIFY(half.ClosedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(ShareListener::kStall) + 5s));
    QVERIFY2(WaitForLog(QStringLiteral("client 127.0.0.1:%1 closed: half a request").arg(half.Port())), qPrintable(Log()));
    QVERIFY(Log().contains(QStringLiteral("client 127.0.0.1:%1 connected").arg(half.Port())));
    // A client that finishes its frame late but within the stall is served.
    ShareClient slow(m_share);
    QVERIFY(slow.Send(PollBlock(7, true).left(5)));
    QTest::qWait(1000);
    QVERIFY(slow.Send(PollBlock(7, true).mid(5)));
    QCOMPARE(slow.Answer(READ_ANSWER_LENGTH).mid(ANSWER_ADDRESS_POS, 6), QByteArray("07RDS0"));
}

// Widened from 127.0.0.1 to every address on the same port, the share serves on; moved to a port
// that is taken, the reload is refused and the share serves where it was.
void TestGatewayShare::reloadMovesTheShare() {
    QVERIFY(StartGateway(""));
    WriteFile(m_dir, "share.toml", Config("0.0.0.0", m_share, ""));
    Signal(*m_gateway, SIGHUP);
    QVERIFY2(WaitForLog("configuration reloaded from " + m_path), qPrintable(Log()));
    QVERIFY2(Log().contains(QStringLiteral("bus line1: share \"127.0.0.1:%1\" -> \"0.0.0.0:%1\"").arg(m_share)), qPrintable(Log()));
    CtlResult read = RunCtl(Share() + QStringList{"read", "7", "pv"});
    QVERIFY2(read.status == 0, qPrintable(read.err));

    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    QVERIFY(bind(taken, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && listen(taken, 1) == 0 &&
            getsockname(taken, reinterpret_cast<sockaddr*>(&at), &size) == 0);
    const int busy = ntohs(at.sin_port);
    WriteFile(m_dir, "share.toml", Config("127.0.0.1", busy, ""));
    Signal(*m_gateway, SIGHUP);
    QVERIFY2(WaitForLog("configuration not reloaded"), qPrintable(Log()));
    QVERIFY2(Log().contains(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(busy)), qPrintable(Log()));
    close(taken);
    read = RunCtl(Share() + QStringList{"read", "7", "sv"});
    QVERIFY2(read.status == 0, qPrintable(read.err));
    QCOMPARE(read.out.trimmed(), QStringLiteral("30.0"));
    const int before = Count(m_readings->Messages(), "/07/pv");
    QVERIFY(QTest::qWaitFor([&] { return Count(m_readings->Messages(), "/07/pv") > before; }, 20000));
}

QTEST_GUILESS_MAIN(TestGatewayShare)
#include "tst_gateway_share.moc"
