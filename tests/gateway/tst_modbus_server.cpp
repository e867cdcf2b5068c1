// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway's Modbus TCP server as a plant's clients and attackers meet it: raw byte strings
// it must answer at once and never with a register or a success it does not have, connections
// that hold slots, a flood of connections beside a client in use, writes answered with what the
// bus made of them, unit ids that would shadow a controller, an offline controller, a listener
// widened by a reload, a start short of descriptors, and pymodbus and mbpoll as clients written
// by others.
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include "gateway_rig.h"
#include "modbus/modbus_server.h"
#include "reading_store.h"

using namespace std::chrono_literals;

namespace {

// The gateway on the given buses (each "[[bus]]" table without its device line, which is added)
// with Modbus on a free port and `modbus` added to its [modbus] table; no broker.
struct ModbusGateway {
    bool Start(const QTemporaryDir& dir, const QString& name, const QString& modbus,
               const std::vector<std::pair<SimServer*, QString>>& buses) {
        port = FreeLoopbackPort();
        QString text = QStringLiteral("[mqtt]\nport = %1\n[modbus]\nlisten = \"127.0.0.1:%2\"\n%3")
                           .arg(FreeLoopbackPort())
                           .arg(port)
                           .arg(modbus);
        for (const auto& [bus, table] : buses)
            text += table.arg(QString::fromStdString(bus->DevicePath()));
        gateway = StartGateway({"--config", WriteFile(dir, name + ".toml", text)});
        return buses.front().first->WaitForAnswers(4, 20s);
    }
    ~ModbusGateway() {
        if (gateway) {
            Signal(*gateway, SIGTERM);
            gateway->waitForFinished(10000);
        }
    }
    // Until the gateway has said text on stderr; everything it said in *err.
    bool Said(const QString& text, int waitMs = 20000) { return WaitForError(*gateway, text, &err, waitMs); }

    std::unique_ptr<QProcess> gateway;
    int port = 0;
    QString err;
};

QByteArray Hex(const char* text) {
    return QByteArray::fromHex(text);
}

// Until the connection is closed by the gateway (true) or it answers something (false), for at
// most waitMs; the bytes of trickle, when given, are sent one every intervalMs meanwhile.
bool ClosedUnanswered(const RawClient& client, const QByteArray& trickle, int intervalMs, int waitMs) {
    const QDeadlineTimer deadline(waitMs);
    for (qsizetype i = 0; !deadline.hasExpired(); ++i) {
        if (!trickle.isEmpty() && !client.Send(trickle.mid(i % trickle.size(), 1)))
            return true; // reset by the gateway
        pollfd ready{client.fd, POLLIN, 0};
        if (poll(&ready, 1, intervalMs) == 1) {
            char sink[16];
            const ssize_t n = recv(client.fd, sink, sizeof sink, 0);
            return n == 0 || (n < 0 && errno == ECONNRESET);
        }
    }
    return false;
}

// Whether unit 1's input registers are read at host:port by libmodbus's client.
bool ServedAt(const char* host, int port) {
    modbus_t* ctx = modbus_new_tcp(host, port);
    modbus_set_response_timeout(ctx, 5, 0);
    uint16_t registers[5] = {};
    const bool served = modbus_connect(ctx) == 0 && modbus_set_slave(ctx, 1) == 0 &&
                        modbus_read_input_registers(ctx, 0, 5, registers) == 5;
    modbus_close(ctx);
    modbus_free(ctx);
    return served;
}

// The Modbus TCP table of a gateway listening at `listen`, with controller 1 on bus's device.
QString ListenConfig(const QString& listen, const SimServer& bus) {
    return QStringLiteral("[mqtt]\nport = %1\n[modbus]\nlisten = \"%2\"\n[[bus]]\nname = \"line\"\ndevice = \"%3\"\n"
                          "[[bus.controller]]\naddress = 1\n")
        .arg(FreeLoopbackPort())
        .arg(listen, QString::fromStdString(bus.DevicePath()));
}

} // namespace

class TestModbusServer : public QObject {
    Q_OBJECT

private slots:
    void requests_data();
    void requests();
    void slotsAreFreed_data();
    void slotsAreFreed();
    void askingClientStays();
    void fullSlotsMakeRoom();
    void connectFlood();
    void outOfDescriptors();
    void writeWaitsForTheBus();
    void writeOutcomes();
    void fullWriteQueueIsBusy();
    void unitIds_data();
    void unitIds();
    void unitIdsServed();
    void otherClients();
    void offlineUnit_data();
    void offlineUnit();
    void offlineUnitByMbpoll();
    void listenWidenedOnReload();
    void startOutOfDescriptors_data();
    void startOutOfDescriptors();
    void cleanupTestCase();

private:
    QTemporaryDir m_dir;
    OneControllerGateway m_one; // unit 1, PV -12.3, read only; started by the first test that needs it
    OneControllerGateway m_idle; // the same, closing idle connections after 3 s
    // Unit 1 on a simulated bus and unit 2 configured there, which never answers: offline.
    std::unique_ptr<SimServer> m_offlineBus;
    ModbusGateway m_offline;
    void StartOffline();
};

void TestModbusServer::requests_data() {
    // Unit 1 is online and read only, unit 44 unknown. Each request is sent in one segment with a
    // read behind it: the request's answer must be exactly the one given, and the read must still
    // be answered on the same connection (libmodbus flushes what follows a request it refuses).
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("read input, 126 registers: too many")
        << Hex("0001 0000 0006 01 04 0000 007e") << Hex("0001 0000 0003 01 84 03");
    QTest::newRow("read input, 0 registers") << Hex("0002 0000 0006 01 04 0000 0000") << Hex("0002 0000 0003 01 84 03");
    QTest::newRow("read holding, 0 registers") << Hex("0003 0000 0006 01 03 0000 0000") << Hex("0003 0000 0003 01 83 03");
    QTest::newRow("read holding, 126 registers")
        << Hex("0004 0000 0006 01 03 0000 007e") << Hex("0004 0000 0003 01 83 03");
    QTest::newRow("read input, 65535 registers")
        << Hex("0005 0000 0006 01 04 0000 ffff") << Hex("0005 0000 0003 01 84 03");
    QTest::newRow("read input 4 and 5: past the map")
        << Hex("0006 0000 0006 01 04 0004 0002") << Hex("0006 0000 0003 01 84 02");
    QTest::newRow("read input at 65535") << Hex("0007 0000 0006 01 04 ffff 0001") << Hex("0007 0000 0003 01 84 02");
    QTest::newRow("read holding 1: past the map") << Hex("0008 0000 0006 01 03 0001 0001") << Hex("0008 0000 0003 01 83 02");
    QTest::newRow("read holding 0: SV") << Hex("0009 0000 0006 01 03 0000 0001") << Hex("0009 0000 0005 01 03 02 00fa");
    QTest::newRow("mask write 0x16 on holding 0")
        << Hex("000a 0000 0008 01 16 0000 0000 03e7") << Hex("000a 0000 0003 01 96 01");
    QTest::newRow("read/write 0x17 of holding 0 with 999")
        << Hex("000b 0000 000d 01 17 0000 0001 0000 0001 02 03e7") << Hex("000b 0000 0003 01 97 01");
    QTest::newRow("read exception status 0x07") << Hex("000c 0000 0002 01 07") << Hex("000c 0000 0003 01 87 01");
    QTest::newRow("report server id 0x11: nothing disclosed")
        << Hex("000d 0000 0002 01 11") << Hex("000d 0000 0003 01 91 01");
    QTest::newRow("read coils 0x01") << Hex("000e 0000 0006 01 01 0000 0001") << Hex("000e 0000 0003 01 81 01");
    QTest::newRow("write coil 0x05") << Hex("000f 0000 0006 01 05 0000 ff00") << Hex("000f 0000 0003 01 85 01");
    QTest::newRow("device identification 0x2b") << Hex("0010 0000 0005 01 2b 0e 01 00") << Hex("0010 0000 0003 01 ab 01");
    QTest::newRow("0x17 with fields shorter than its length says")
        << Hex("0011 0000 0003 01 17 00") << Hex("0011 0000 0003 01 97 01");
    QTest::newRow("function 0x80") << Hex("0012 0000 0002 01 80") << Hex("0012 0000 0003 01 80 01");
    QTest::newRow("write single to a read-only unit")
        << Hex("0013 0000 0006 01 06 0000 012c") << Hex("0013 0000 0003 01 86 01");
    QTest::newRow("write multiple to a read-only unit")
        << Hex("0014 0000 0009 01 10 0000 0001 02 012c") << Hex("0014 0000 0003 01 90 01");
    QTest::newRow("write multiple, 0 registers")
        << Hex("0015 0000 0007 01 10 0000 0000 00") << Hex("0015 0000 0003 01 90 03");
    QTest::newRow("write multiple, byte count not twice the count")
        << Hex("0016 0000 000b 01 10 0000 0001 04 012c 0000") << Hex("0016 0000 0003 01 90 03");
    QTest::newRow("write multiple of 2: past the map")
        << Hex("0017 0000 000b 01 10 0000 0002 04 012c 0000") << Hex("0017 0000 0003 01 90 02");
    QTest::newRow("write single at 1: past the map")
        << Hex("0018 0000 0006 01 06 0001 012c") << Hex("0018 0000 0003 01 86 02");
    QTest::newRow("unknown unit") << Hex("0019 0000 0006 2c 04 0000 0005") << Hex("0019 0000 0003 2c 84 0a");
    QTest::newRow("0x11 to an unknown unit") << Hex("001a 0000 0002 2c 11") << Hex("001a 0000 0003 2c 91 0a");
    QTest::newRow("unit 0") << Hex("001b 0000 0006 00 04 0000 0005") << Hex("001b 0000 0003 00 84 0a");
}

void TestModbusServer::requests() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    if (!m_one.gateway)
        QVERIFY(m_one.Start(m_dir, "one", ""));
    ModbusClient other(m_one.modbusPort);
    uint16_t registers[5] = {};
    QTRY_VERIFY_WITH_TIMEOUT(other.Read(1, registers), 20000);

    RawClient client(m_one.modbusPort);
    QVERIFY(client.connected);
    QVERIFY(client.Send(request + Hex("7777 0000 0006 01 04 0000 0005")));
    const QByteArray got = client.Answer();
    QVERIFY2(got == answer, qPrintable(got.toHex(' ') + " is not " + answer.toHex(' ')));
    const QByteArray next = client.Answer();
    QVERIFY2(next.startsWith(Hex("7777 0000 000d 01 04 0a")), qPrintable("the read behind it: " + next.toHex(' ')));
    QCOMPARE(static_cast<int16_t>((static_cast<uint8_t>(next[9]) << 8) | static_cast<uint8_t>(next[10])), int16_t{-123});
    QVERIFY(other.Read(1, registers)); // the others go on
}

void TestModbusServer::slotsAreFreed_data() {
    // The gateway closes idle connections after 3 s; a partial request after a few seconds.
    QTest::addColumn<QByteArray>("first");   // sent at the start
    QTest::addColumn<QByteArray>("trickle"); // then sent a byte every interval, while the connection lasts
    QTest::addColumn<int>("interval");
    QTest::newRow("connected, nothing sent") << QByteArray() << QByteArray() << 500;
    QTest::newRow("half a request, then nothing") << Hex("0001 0000 0006 01") << QByteArray() << 500;
    QTest::newRow("slowloris: reads, a byte a second")
        << QByteArray() << Hex("0001 0000 0006 01 04 0000 0005") << 1000;
    QTest::newRow("slowloris: a header announcing 250 bytes, then a byte every 300 ms")
        << Hex("0001 0000 00fa 01 04") << Hex("00") << 300;
    QTest::newRow("a read answered, then nothing") << Hex("0001 0000 0006 01 04 0000 0005") << QByteArray() << 500;
}

void TestModbusServer::slotsAreFreed() {
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, trickle);
    QFETCH(int, interval);
    if (!m_idle.gateway)
        QVERIFY(m_idle.Start(m_dir, "idle", "idle_timeout_s = 3\n"));
    RawClient client(m_idle.modbusPort);
    QVERIFY(client.connected);
    if (!first.isEmpty()) {
        QVERIFY(client.Send(first));
        if (first.size() == 12)
            QVERIFY(client.Answer().startsWith(Hex("0001 0000 000d 01 04 0a")));
    }
    QVERIFY2(ClosedUnanswered(client, trickle, interval, 30000), "the connection was never closed, or answered");
}

void TestModbusServer::askingClientStays() {
    // A client that keeps asking stays past the idle time.
    if (!m_idle.gateway)
        QVERIFY(m_idle.Start(m_dir, "idle", "idle_timeout_s = 3\n"));
    RawClient busy(m_idle.modbusPort);
    QVERIFY(busy.connected);
    for (int i = 0; i < 6; ++i) {
        QVERIFY(busy.Send(Hex("0002 0000 0006 01 04 0000 0005")));
        QVERIFY(busy.Answer().startsWith(Hex("0002 0000 000d 01 04 0a")));
        pollfd ready{busy.fd, POLLIN, 0};
        QCOMPARE(poll(&ready, 1, 1000), 0); // nothing, not even a close, while it waits a second
    }
}

void TestModbusServer::fullSlotsMakeRoom() {
    // Two slots, both held by slowloris clients: a real client still gets in, in place of the one
    // idle the longest, and is answered; a client awaiting nothing but sending bytes never keeps
    // a slot from a new one.
    OneControllerGateway two;
    QVERIFY(two.Start(m_dir, "two", "max_clients = 2\n"));
    RawClient older(two.modbusPort);
    RawClient newer(two.modbusPort);
    QVERIFY(older.connected && newer.connected);
    QVERIFY(older.Send(Hex("0001 0000 0006 01 04 0000 0005")));
    QVERIFY(older.Answer().startsWith(Hex("0001 0000 000d 01 04 0a")));
    QVERIFY(newer.Send(Hex("0001 0000 0006 01 04 0000 0005")));
    QVERIFY(newer.Answer().startsWith(Hex("0001 0000 000d 01 04 0a")));
    QVERIFY(older.Send(Hex("0002 0000 0006 01"))); // both hold half a request now
    QVERIFY(newer.Send(Hex("0002 0000 0006 01")));
    ModbusClient client(two.modbusPort);
    uint16_t registers[5] = {};
    QVERIFY(client.connected && client.Read(1, registers));
    QCOMPARE(static_cast<int16_t>(registers[0]), int16_t{-123});
    QVERIFY(older.Closed());
    QVERIFY(newer.Send(Hex("04 0000 0005")));
    QVERIFY(newer.Answer().startsWith(Hex("0002 0000 000d 01 04 0a")));
    QVERIFY(two.Stop());
}

void TestModbusServer::connectFlood() {
    // 20 connections a second, each held open and sending nothing, against 16 slots: a client
    // reading once a second keeps its place and has every poll answered; the flood is refused
    // and the log says so once. Once the flood's connections have been quiet for a while, a new
    // client takes one's place.
    OneControllerGateway g;
    QVERIFY(g.Start(m_dir, "flood", ""));
    ModbusClient steady(g.modbusPort);
    uint16_t registers[5] = {};
    QVERIFY(steady.connected);
    QTRY_VERIFY_WITH_TIMEOUT(steady.Read(1, registers), 20000);
    std::vector<std::unique_ptr<RawClient>> flood;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int polls = 0; polls < 10;) {
        flood.push_back(std::make_unique<RawClient>(g.modbusPort));
        QVERIFY(flood.back()->connected); // taken by the kernel; the gateway decides then
        if (elapsed.elapsed() >= polls * 1000) {
            QVERIFY2(steady.Read(1, registers), qPrintable(QStringLiteral("poll %1 with %2 connections flooding: %3")
                                                               .arg(polls)
                                                               .arg(flood.size())
                                                               .arg(modbus_strerror(errno))));
            QCOMPARE(static_cast<int16_t>(registers[0]), int16_t{-123});
            ++polls;
        }
        QTest::qWait(50);
    }
    QString err;
    QVERIFY2(WaitForError(*g.gateway, "refused: all 16 connections are in use", &err), qPrintable(err));
    std::unique_ptr<ModbusClient> newcomer; // each try that is refused is a connection closed at once
    for (const QDeadlineTimer deadline(10000);
         !(newcomer = std::make_unique<ModbusClient>(g.modbusPort))->Read(1, registers) && !deadline.hasExpired();)
        QTest::qWait(100);
    QVERIFY(newcomer->Read(1, registers));
    QVERIFY(steady.Read(1, registers));
    WaitForError(*g.gateway, "no such line", &err, 0);
    QCOMPARE(err.count("connections are in use"), 1);
    QVERIFY(g.Stop());
}

void TestModbusServer::outOfDescriptors() {
    // The gateway may hold 32 descriptors, and 40 clients connect: the ones it cannot take wait in
    // the listening queue. It says so once, serves the ones it has, and takes the waiting ones
    // once descriptors are free again.
    auto bus = StartBus({{1, -12.3, 25.0, 1}});
    const int port = FreeLoopbackPort();
    const QString path = WriteFile(m_dir, "descriptors.toml",
                                   QStringLiteral("[mqtt]\nport = %1\n[modbus]\nlisten = \"127.0.0.1:%2\"\nmax_clients = 100\n"
                                                  "[[bus]]\nname = \"line\"\ndevice = \"%3\"\n[[bus.controller]]\naddress = 1\n")
                                       .arg(FreeLoopbackPort())
                                       .arg(port)
                                       .arg(QString::fromStdString(bus->DevicePath())));
    QProcess gateway;
    gateway.start("prlimit", {"--nofile=32", GATEWAY_EXE, "--config", path});
    QVERIFY(gateway.waitForStarted());
    QVERIFY(bus->WaitForAnswers(4, 20s));
    const QByteArray read = Hex("0001 0000 0006 01 04 0000 0005");
    const QByteArray answer = Hex("0001 0000 000d 01 04 0a");
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        QVERIFY(clients.back()->connected);
    }
    QString err;
    QVERIFY2(WaitForError(gateway, "Modbus TCP: cannot accept clients: Too many open files", &err), qPrintable(err));
    QVERIFY(clients.front()->Send(read));
    QVERIFY(clients.front()->Answer().startsWith(answer));
    QVERIFY(clients.back()->Send(read));
    clients.erase(clients.begin() + 1, clients.begin() + 30);
    QVERIFY(clients.back()->Answer().startsWith(answer));
    QVERIFY2(WaitForError(gateway, "Modbus TCP: accepting clients again", &err), qPrintable(err));
    QCOMPARE(err.count("cannot accept clients"), 1);
    Signal(gateway, SIGTERM);
    QVERIFY(gateway.waitForFinished(10000));
}

void TestModbusServer::writeWaitsForTheBus() {
    // Every answer of controller 1 comes 800 ms late: a write (the WX frame, then SV read back)
    // takes more than one and a half seconds on the line. Its answer waits for that, and comes only once
    // the controller holds the value; another client is answered meanwhile.
    SimFaults slow;
    slow.delay = 1;
    slow.delayMs = 800;
    auto bus = StartBus({{1, -12.3, 25.0, 1}}, {{1, slow}});
    ModbusGateway g;
    QVERIFY(g.Start(m_dir, "slow", "", {{bus.get(), "[[bus]]\nname = \"line\"\ndevice = \"%1\"\ntimeout_ms = 2000\n"
                                                    "[[bus.controller]]\naddress = 1\nallow_write = true\n"}}));
    ModbusClient reader(g.port);
    uint16_t registers[5] = {};
    QTRY_VERIFY_WITH_TIMEOUT(reader.Read(1, registers), 60000); // online: answers that slow take a while
    for (const int value : {555, 321}) {
        RawClient writer(g.port);
        QVERIFY(writer.connected);
        QByteArray request = Hex("0042 0000 0006 01 06 0000");
        request.append(static_cast<char>(value >> 8)).append(static_cast<char>(value & 0xff));
        QVERIFY(writer.Send(request));
        QVERIFY(reader.Read(1, registers)); // at once, while the write is on the line
        pollfd ready{writer.fd, POLLIN, 0};
        QCOMPARE(poll(&ready, 1, 0), 0);
        const QByteArray answer = writer.Answer();
        QVERIFY2(answer == request, qPrintable(answer.toHex(' ')));
        QCOMPARE(bus->Controller(1).sv, value / 10.0);
    }
}

void TestModbusServer::writeOutcomes() {
    // Controller 1 leaves some answers out and answers some as another address; it stays online
    // (offline_after is high). Each write's answer must say what the gateway's log says the bus
    // made of it: done, the normal answer; no answer, 0x0B; refused, 0x04.
    SimFaults flaky;
    flaky.silence = 0.3;
    flaky.wrongAddress = 0.3;
    auto bus = StartBus({{1, -12.3, 25.0, 1}}, {{1, flaky}});
    ModbusGateway g;
    QVERIFY(g.Start(m_dir, "flaky", "", {{bus.get(), "[[bus]]\nname = \"line\"\ndevice = \"%1\"\ntimeout_ms = 100\n"
                                                     "offline_after = 1000\n"
                                                     "[[bus.controller]]\naddress = 1\nallow_write = true\n"}}));
    ModbusClient client(g.port);
    uint16_t registers[5] = {};
    QTRY_VERIFY_WITH_TIMEOUT(client.Read(1, registers), 20000);
    modbus_set_slave(client.ctx, 1);
    const QRegularExpression outcome(R"(write of SV (\d+\.\d) to 01 (done|failed: (.*))\n)");
    QSet<int> seen;
    for (int raw = 100; raw < 160 && seen.size() < 3; ++raw) {
        const int written = modbus_write_register(client.ctx, 0, raw);
        const int code = written == 1 ? 0 : errno - MODBUS_ENOBASE;
        const QString value = QString::number(raw / 10.0, 'f', 1);
        QVERIFY2(g.Said("write of SV " + value + " to 01 "), qPrintable(g.err));
        const QRegularExpressionMatch m =
            outcome.match(g.err, g.err.lastIndexOf("write of SV " + value + " to 01 "));
        QVERIFY2(m.hasMatch() && m.captured(1) == value, qPrintable(g.err));
        const QString failure = m.captured(3);
        const int expected = m.captured(2) == "done"                                        ? 0
                             : failure == "no answer to the write" ||
                                     failure == "SV could not be read back"                  ? MODBUS_EXCEPTION_GATEWAY_TARGET
                                                                                             : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
        QVERIFY2(code == expected, qPrintable(QStringLiteral("write of %1: exception %2, the log says '%3'")
                                                  .arg(value)
                                                  .arg(code)
                                                  .arg(m.captured(2))));
        seen.insert(code);
    }
    QVERIFY2(seen.size() == 3, "not every outcome came in 60 writes");
}

void TestModbusServer::fullWriteQueueIsBusy() {
    // A slow controller and more writes at once than its bus queues: the ones beyond the queue
    // are answered "busy" (0x06), every other one with its outcome (here: done).
    SimFaults slow;
    slow.delay = 1;
    slow.delayMs = 100;
    auto bus = StartBus({{1, -12.3, 25.0, 1}}, {{1, slow}});
    ModbusGateway g;
    QVERIFY(g.Start(m_dir, "queue", "max_clients = 40\n",
                    {{bus.get(), "[[bus]]\nname = \"line\"\ndevice = \"%1\"\ntimeout_ms = 500\n"
                                 "[[bus.controller]]\naddress = 1\nallow_write = true\n"}}));
    ModbusClient reader(g.port);
    uint16_t registers[5] = {};
    QTRY_VERIFY_WITH_TIMEOUT(reader.Read(1, registers), 20000);
    std::vector<std::unique_ptr<RawClient>> writers;
    for (int i = 0; i < 24; ++i) {
        writers.push_back(std::make_unique<RawClient>(g.port));
        QVERIFY(writers.back()->connected);
    }
    for (auto& w : writers)
        QVERIFY(w->Send(Hex("0001 0000 0006 01 06 0000 0100")));
    int busy = 0;
    for (auto& w : writers) {
        const QByteArray answer = w->Answer();
        if (answer == Hex("0001 0000 0003 01 86 06"))
            ++busy;
        else
            QVERIFY2(answer == Hex("0001 0000 0006 01 06 0000 0100"), qPrintable(answer.toHex(' ')));
    }
    QVERIFY(busy > 0);
    QVERIFY2(g.Said("too many writes waiting on bus line"), qPrintable(g.err));
}

void TestModbusServer::unitIds_data() {
    // Each controller is one Modbus unit: its address unless modbus_unit gives another.
    QTest::addColumn<QString>("buses");
    QTest::addColumn<bool>("modbus");
    QTest::addColumn<QString>("expected"); // on stdout with status 0, else on stderr with status 2
    QTest::addColumn<bool>("valid");
    const QString a3 = "[[bus]]\nname = \"a\"\ndevice = \"/dev/ttyUSB0\"\n[[bus.controller]]\naddress = 3\n";
    const QString b = "[[bus]]\nname = \"b\"\ndevice = \"/dev/ttyUSB1\"\n";
    QTest::newRow("address 3 on two buses") << a3 + b + "[[bus.controller]]\naddress = 3\n" << true
                                            << "units.toml:12:11: bus[1].controller[0].address: Modbus unit 3 is already "
                                               "bus a, address 3's; give one of them another modbus_unit"
                                            << false;
    QTest::newRow("modbus_unit resolves it")
        << a3 + b + "[[bus.controller]]\naddress = 3\nmodbus_unit = 103\n" << true
        << "  Modbus unit 3: bus a, address 03\n  Modbus unit 103: bus b, address 03\n" << true;
    QTest::newRow("modbus_unit taking another's address")
        << a3 + b + "[[bus.controller]]\naddress = 4\n[[bus.controller]]\naddress = 5\nmodbus_unit = 3\n" << true
        << "units.toml:15:15: bus[1].controller[1].modbus_unit: Modbus unit 3 is already bus a, address 3's" << false;
    QTest::newRow("two modbus_units alike on one bus")
        << a3 + "[[bus.controller]]\naddress = 4\nmodbus_unit = 9\n[[bus.controller]]\naddress = 5\nmodbus_unit = 9\n"
        << true << "units.toml:13:15: bus[0].controller[2].modbus_unit: Modbus unit 9 is already bus a, address 4's"
        << false;
    QTest::newRow("modbus_unit 248") << a3 + "[[bus.controller]]\naddress = 4\nmodbus_unit = 248\n" << true
                                     << "units.toml:10:15: bus[0].controller[1].modbus_unit: 248 is outside 0..247" << false;
    QTest::newRow("modbus_unit 0: not served") << a3 + b + "[[bus.controller]]\naddress = 3\nmodbus_unit = 0\n" << true
                                               << "  Modbus unit 3: bus a, address 03\nbus a:" << true;
    QTest::newRow("without Modbus, the same address on two buses is fine")
        << a3 + b + "[[bus.controller]]\naddress = 3\n" << false << "Modbus TCP off" << true;
    QTest::newRow("idle_timeout_s shown") << a3 << true << "closed after 60 s without a request" << true;
}

void TestModbusServer::unitIds() {
    QFETCH(QString, buses);
    QFETCH(bool, modbus);
    QFETCH(QString, expected);
    QFETCH(bool, valid);
    const QString path =
        WriteFile(m_dir, "units.toml", (modbus ? "[modbus]\nlisten = \"127.0.0.1:1502\"\n" : "") + buses);
    const CtlResult r = RunGateway({"--check", path});
    QCOMPARE(r.status, valid ? 0 : 2);
    const QString said = valid ? r.out : r.err;
    QVERIFY2(said.contains(expected), qPrintable(said));
}

void TestModbusServer::unitIdsServed() {
    // Address 3 on two buses, the second as unit 103: each is read from its own bus.
    auto a = StartBus({{3, 150, 200, 0}});
    auto b = StartBus({{3, 77, 88, 0}});
    ModbusGateway g;
    QVERIFY(g.Start(m_dir, "units", "",
                    {{a.get(), "[[bus]]\nname = \"a\"\ndevice = \"%1\"\n[[bus.controller]]\naddress = 3\n"},
                     {b.get(), "[[bus]]\nname = \"b\"\ndevice = \"%1\"\n"
                               "[[bus.controller]]\naddress = 3\nmodbus_unit = 103\nallow_write = true\n"}}));
    QVERIFY(b->WaitForAnswers(4, 20s));
    ModbusClient client(g.port);
    uint16_t registers[5] = {};
    QTRY_VERIFY_WITH_TIMEOUT(client.Read(3, registers) && client.Read(103, registers), 20000);
    QVERIFY(client.Read(3, registers));
    QCOMPARE(registers[0], uint16_t{150});
    QVERIFY(client.Read(103, registers));
    QCOMPARE(registers[0], uint16_t{77});
    // A write to unit 103 reaches address 3 of bus b only.
    modbus_set_slave(client.ctx, 103);
    QCOMPARE(modbus_write_register(client.ctx, 0, 90), 1);
    QCOMPARE(b->Controller(3).sv, 90.0);
    QCOMPARE(a->Controller(3).sv, 200.0);
}

void TestModbusServer::otherClients() {
    // Clients written by others: pymodbus meets the illegal count and goes on on the same
    // connection; mbpoll writes SV and reads it back.
    auto bus = StartBus({{1, -12.3, 25.0, 1}});
    ModbusGateway g;
    QVERIFY(g.Start(m_dir, "others", "",
                    {{bus.get(), "[[bus]]\nname = \"line\"\ndevice = \"%1\"\n"
                                 "[[bus.controller]]\naddress = 1\nallow_write = true\nmin = 0\nmax = 100\n"}}));
    ModbusClient client(g.port);
    uint16_t registers[5] = {};
    QTRY_VERIFY_WITH_TIMEOUT(client.Read(1, registers), 20000);

    QProcess python;
    python.start("/usr/bin/python3",
                 {"-c", QStringLiteral("import sys\n"
                                       "from pymodbus.client import ModbusTcpClient\n"
                                       "c = ModbusTcpClient('127.0.0.1', port=%1, timeout=5)\n"
                                       "assert c.connect()\n"
                                       "r = c.read_input_registers(0, 126, slave=1)\n"
                                       "print('126:', r.isError() and r.exception_code)\n"
                                       "r = c.read_input_registers(0, 5, slave=1)\n"
                                       "print('5:', r.registers)\n"
                                       "r = c.write_register(0, 1001, slave=1)\n"
                                       "print('1001:', r.isError() and r.exception_code)\n"
                                       "r = c.read_holding_registers(0, 1, slave=1)\n"
                                       "print('SV:', r.registers)\n")
                              .arg(g.port)});
    QVERIFY(python.waitForFinished(30000));
    const QString said = QString::fromUtf8(python.readAllStandardOutput() + python.readAllStandardError());
    QVERIFY2(python.exitCode() == 0, qPrintable(said));
    QVERIFY2(said.contains("126: 3\n"), qPrintable(said));
    QVERIFY2(said.contains("5: [65413, 1, 1, "), qPrintable(said)); // -123, one decimal, online
    QVERIFY2(said.contains("1001: 3\n"), qPrintable(said));          // 100.1 is past max
    QVERIFY2(said.contains("SV: [250]\n"), qPrintable(said));

    QProcess mbpoll;
    mbpoll.start("mbpoll", {"-m", "tcp", "-p", QString::number(g.port), "-a", "1", "-t", "4", "-r", "1", "-1",
                            "127.0.0.1", "425"});
    QVERIFY(mbpoll.waitForFinished(20000));
    QVERIFY2(mbpoll.exitCode() == 0, qPrintable(mbpoll.readAll() + mbpoll.readAllStandardError()));
    QCOMPARE(bus->Controller(1).sv, 42.5);
    mbpoll.start("mbpoll", {"-m", "tcp", "-p", QString::number(g.port), "-a", "1", "-t", "4", "-r", "1", "-c", "1",
                            "-1", "127.0.0.1"});
    QVERIFY(mbpoll.waitForFinished(20000));
    const QString polled = QString::fromUtf8(mbpoll.readAllStandardOutput());
    QVERIFY2(polled.contains(QRegularExpression(R"(\[1\]:\s+425\n)")), qPrintable(polled));
}

void TestModbusServer::StartOffline() {
    m_offlineBus = StartBus({{1, -12.3, 25.0, 1}});
    QVERIFY(m_offline.Start(m_dir, "offline", "",
                            {{m_offlineBus.get(), "[[bus]]\nname = \"line\"\ndevice = \"%1\"\n"
                                                  "[[bus.controller]]\naddress = 1\n[[bus.controller]]\naddress = 2\n"}}));
    ModbusClient client(m_offline.port);
    uint16_t registers[5] = {};
    QTRY_VERIFY_WITH_TIMEOUT(client.Read(1, registers), 20000);
}

void TestModbusServer::offlineUnit_data() {
    // Unit 2 is configured and has never answered. Its availability and age are read alone (as
    // a client asks whether it is there); every other register of it is 0x0B as before.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("availability and age") << Hex("0001 0000 0006 02 04 0002 0002")
                                          << Hex("0001 0000 0007 02 04 04 0000 ffff");
    QTest::newRow("availability alone") << Hex("0002 0000 0006 02 04 0002 0001") << Hex("0002 0000 0005 02 04 02 0000");
    QTest::newRow("age alone: never read") << Hex("0003 0000 0006 02 04 0003 0001")
                                           << Hex("0003 0000 0005 02 04 02 ffff");
    QTest::newRow("all five") << Hex("0004 0000 0006 02 04 0000 0005") << Hex("0004 0000 0003 02 84 0b");
    QTest::newRow("PV") << Hex("0005 0000 0006 02 04 0000 0001") << Hex("0005 0000 0003 02 84 0b");
    QTest::newRow("decimals and availability") << Hex("0006 0000 0006 02 04 0001 0002") << Hex("0006 0000 0003 02 84 0b");
    QTest::newRow("availability to SV") << Hex("0007 0000 0006 02 04 0002 0003") << Hex("0007 0000 0003 02 84 0b");
    QTest::newRow("SV, holding 0") << Hex("0008 0000 0006 02 03 0000 0001") << Hex("0008 0000 0003 02 83 0b");
    QTest::newRow("holding 2: past the map") << Hex("0009 0000 0006 02 03 0002 0001") << Hex("0009 0000 0003 02 83 02");
    QTest::newRow("an online unit's availability") << Hex("000a 0000 0006 01 04 0002 0001")
                                                   << Hex("000a 0000 0005 01 04 02 0001");
}

void TestModbusServer::offlineUnit() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    if (!m_offline.gateway)
        StartOffline();
    RawClient client(m_offline.port);
    QVERIFY(client.connected);
    QVERIFY(client.Send(request));
    const QByteArray got = client.Answer();
    QVERIFY2(got == answer, qPrintable(got.toHex(' ') + " is not " + answer.toHex(' ')));
}

void TestModbusServer::offlineUnitByMbpoll() {
    // What a plant's client shows of it: input registers 3 and 4 as mbpoll counts them.
    if (!m_offline.gateway)
        StartOffline();
    QProcess mbpoll;
    mbpoll.start("mbpoll", {"-m", "tcp", "-p", QString::number(m_offline.port), "-a", "2", "-t", "3", "-r", "3", "-c",
                            "2", "-1", "127.0.0.1"});
    QVERIFY(mbpoll.waitForFinished(20000));
    const QString polled = QString::fromUtf8(mbpoll.readAllStandardOutput() + mbpoll.readAllStandardError());
    QVERIFY2(mbpoll.exitCode() == 0, qPrintable(polled));
    QVERIFY2(polled.contains(QRegularExpression(R"(\[3\]:\s+0\n)")), qPrintable(polled));
    QVERIFY2(polled.contains(QRegularExpression(R"(\[4\]:\s+65535\b)")), qPrintable(polled));
}

void TestModbusServer::listenWidenedOnReload() {
    // 127.0.0.1:P reloaded as 0.0.0.0:P, the same port: first while another program listens on
    // 127.0.0.2:P, so that the wider address cannot be bound (the reload fails and 127.0.0.1 is
    // served on), then with that one gone (the reload takes, and 127.0.0.2 is served too).
    auto bus = StartBus({{1, -12.3, 25.0, 1}});
    const int port = FreeLoopbackPort();
    const QString path = WriteFile(m_dir, "widen.toml", ListenConfig("127.0.0.1:" + QString::number(port), *bus));
    auto gateway = StartGateway({"--config", path});
    QVERIFY(bus->WaitForAnswers(4, 20s));
    QTRY_VERIFY_WITH_TIMEOUT(ServedAt("127.0.0.1", port), 20000);
    QVERIFY(!ServedAt("127.0.0.2", port));

    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    QCOMPARE(inet_pton(AF_INET, "127.0.0.2", &at.sin_addr), 1);
    QVERIFY(bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && listen(other, 4) == 0);
    WriteFile(m_dir, "widen.toml", ListenConfig("0.0.0.0:" + QString::number(port), *bus));
    Signal(*gateway, SIGHUP);
    QString err;
    QVERIFY2(WaitForError(*gateway,
                          QStringLiteral("configuration not reloaded, the old one keeps running: Modbus TCP: cannot "
                                         "listen on 0.0.0.0 port %1: Address already in use; still serving on 127.0.0.1")
                              .arg(port),
                          &err),
             qPrintable(err));
    QVERIFY(ServedAt("127.0.0.1", port));

    close(other);
    Signal(*gateway, SIGHUP);
    QString reloaded;
    QVERIFY2(WaitForError(*gateway, "configuration reloaded", &reloaded), qPrintable(reloaded));
    QVERIFY(ServedAt("127.0.0.2", port));
    QVERIFY(ServedAt("127.0.0.1", port));
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
}

void TestModbusServer::startOutOfDescriptors_data() {
    // A start that has only so many descriptors left: the listening socket, the stop signal, the
    // writes' outcomes and the wait each need one.
    QTest::addColumn<int>("spare");
    QTest::addColumn<bool>("starts");
    QTest::newRow("none: no listening socket") << 0 << false;
    QTest::newRow("1: no stop signal") << 1 << false;
    QTest::newRow("2: no outcomes") << 2 << false;
    QTest::newRow("3: no wait") << 3 << false;
    QTest::newRow("plenty") << 64 << true;
}

void TestModbusServer::startOutOfDescriptors() {
    // In a child, whose descriptors are used up but `spare`: Start says why it fails, and Stop
    // returns (an alarm ends a child that hangs).
    QFETCH(int, spare);
    QFETCH(bool, starts);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow threads started in a child forked from a process whose own
    // threads run (the simulated buses'): the starting row is left to the other builds.
    if (starts)
        QSKIP("threads in a forked child are beyond ThreadSanitizer");
#endif
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build checks each object's vptr, testing the memory through a pipe of its own;
    // a process left with one to three descriptors cannot make it, and the check then reports the
    // object invalid and ends the child: those rows are left to the other builds.
    if (!starts && spare > 0)
        QSKIP("the sanitizers' own checks need descriptors this row takes away");
#endif
    int said[2];
    QCOMPARE(pipe2(said, O_CLOEXEC), 0);
    const int port = FreeLoopbackPort();
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        alarm(20);
        const rlimit limit{512, 512};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(3);
        std::vector<int> held;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        if (errno != EMFILE || static_cast<int>(held.size()) < spare)
            _exit(3);
        for (int i = 0; i < spare; ++i) {
            close(held.back());
            held.pop_back();
        }
        ModbusConfig config;
        config.port = port;
        ReadingStore store;
        ModbusServer server(config, store, [](int, int, WriteDone) {});
        std::string error;
        const bool started = server.Start(&error);
        server.Stop();
        const ssize_t written = write(said[1], error.data(), error.size());
        _exit(written != static_cast<ssize_t>(error.size()) ? 3 : started ? 0 : 1);
    }
    close(said[1]);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QByteArray error(4096, '\0');
    const ssize_t n = read(said[0], error.data(), static_cast<size_t>(error.size()));
    close(said[0]);
    error.truncate(std::max<ssize_t>(n, 0));
    QVERIFY2(WIFEXITED(status), "the child hung, or crashed");
    QCOMPARE(WEXITSTATUS(status), starts ? 0 : 1);
    if (!starts)
        QVERIFY2(error.startsWith("Modbus TCP: ") && error.endsWith("Too many open files"), error.constData());
}

void TestModbusServer::cleanupTestCase() {
    if (m_one.gateway)
        QVERIFY(m_one.Stop());
    if (m_idle.gateway)
        QVERIFY(m_idle.Stop());
}

QTEST_GUILESS_MAIN(TestModbusServer)
#include "tst_modbus_server.moc"
