// SPDX-License-Identifier: GPL-3.0-or-later
// The Telnet side of RFC 2217: what a server may send, taken apart into data and commands, and
// what goes to it, as byte strings written out in hex.
#include <QtTest>

#include "serial_port.h"
#include "telnet_codec.h"

namespace {

// Feeds TelnetCodec byte strings written in hex and checks what comes out: the data handed on, the
// bytes queued in Outgoing(), and the state kept in ComPortState() and Replies(). The table-driven
// tests are pairs: a _data slot fills rows, and its namesake fetches one row by column name and
// runs it on a new codec, so no state passes from row to row. Incoming bytes go through Receive,
// requests through the Send methods. The last test joins both directions, comparing the settings
// asked for with the replies received.
std::vector<uint8_t> Bytes(const QString& hex) {
    // fromHex skips characters that are not hex digits, so the spaces in the tables are there for
    // the reader.
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    return {raw.begin(), raw.end()};
}

QString Hex(const std::vector<uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
        .toHex(' ');
}

// A codec whose own offers have been written out, as after the connection's first write.
struct Codec {
    TelnetCodec codec;
    // Clears the queue through the reference Outgoing() returns. The codec still counts its offers
    // as made, so a server agreeing to one gets no answer.
    Codec() { codec.Outgoing().clear(); }
};

} // namespace

class TestTelnetCodec : public QObject {
    Q_OBJECT

private slots:
    void offers();
    void receive_data();
    void receive();
    void negotiationFloodBounded();
    void replies_data();
    void replies();
    void sent_data();
    void sent();
    void disagreement_data();
    void disagreement();
};

void TestTelnetCodec::offers() {
    TelnetCodec codec;
    // WILL COM-PORT; WILL and DO BINARY; WILL and DO SUPPRESS-GO-AHEAD.
    QCOMPARE(Hex(codec.Outgoing()), QString("ff fb 2c ff fb 00 ff fd 00 ff fb 03 ff fd 03"));
    QCOMPARE(codec.ComPortState(), TelnetCodec::ComPort::Pending);
}

void TestTelnetCodec::receive_data() {
    QTest::addColumn<QString>("wire");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("answer");  // what the codec queues in reply
    QTest::addColumn<int>("comPort");     // TelnetCodec::ComPort afterwards
    // These must equal the values of TelnetCodec::ComPort, because receive() compares the state
    // cast to int.
    const int pending = 0, accepted = 1, refused = 2;
    QTest::newRow("plain data") << "01 02 03 0d 0a 00" << "01 02 03 0d 0a 00" << "" << pending;
    // Read in pairs: ff ff gives ff, 00 stays, and the last four bytes give ff ff.
    QTest::newRow("doubled 0xFF undoubled") << "ff ff 00 ff ff ff ff" << "ff 00 ff ff" << "" << pending;
    QTest::newRow("NOP, go ahead, data mark between data")
        << "41 ff f1 42 ff f9 43 ff f2 44" << "41 42 43 44" << "" << pending;
    // The unknown byte goes with its IAC: ff 42 vanishes as a pair and 43 is data again.
    QTest::newRow("a byte after IAC that is no command is no data") << "41 ff 42 43" << "41 43" << "" << pending;
    QTest::newRow("stray SE") << "41 ff f0 42" << "41 42" << "" << pending;
    QTest::newRow("COM port accepted amid data") << "41 ff fd 2c 42" << "41 42" << "" << accepted;
    QTest::newRow("COM port refused") << "ff fe 2c" << "" << "" << refused;
    // Withdrawing an option in force is answered with WONT (ff fc 2c). In the row above, the DONT
    // itself answers the codec's offer, so nothing is sent back.
    QTest::newRow("COM port accepted, later withdrawn") << "ff fd 2c ff fe 2c" << "" << "ff fc 2c" << refused;
    QTest::newRow("asked again after yes: no echo") << "ff fd 2c ff fd 2c ff fd 2c" << "" << "" << accepted;
    QTest::newRow("unknown option asked for: refused each time")
        << "ff fd 18 ff fd 18" << "" << "ff fc 18 ff fc 18" << pending;
    QTest::newRow("echo offered: refused") << "ff fb 01 41" << "41" << "ff fe 01" << pending;
    // WILL and DO settle one direction each. The later WONT ends only the server's sending
    // direction, so a single DONT is the answer.
    QTest::newRow("binary agreed as offered, then dropped by the server")
        << "ff fb 00 ff fd 00 ff fc 00" << "" << "ff fe 00" << pending;
    QTest::newRow("refusal of what was never agreed: no answer") << "ff fc 05 ff fe 05" << "" << "" << pending;
    QTest::newRow("subnegotiation between data") << "41 ff fa 2c 65 00 00 4b 00 ff f0 42" << "41 42" << ""
                                                 << pending;
    // The negotiation that breaks in is still obeyed: the partial body is dropped, ff fd 2c
    // accepts the COM port, and 42 is data.
    QTest::newRow("subnegotiation cut short by a negotiation")
        << "41 ff fa 2c 65 00 ff fd 2c 42" << "41 42" << "" << accepted;
    QTest::newRow("subnegotiation cut short by a byte that is no command")
        << "41 ff fa 2c 65 00 ff 43 44" << "41 44" << "" << pending;
    // The second ff fa starts afresh, so the one ff f0 closes option 18 and 45 is data.
    QTest::newRow("subnegotiation cut short by another one")
        << "ff fa 2c 65 ff fa 18 01 ff f0 45" << "45" << "" << pending;
    QTest::newRow("subnegotiation of an option never agreed") << "ff fa 18 01 ff f0 46" << "46" << "" << pending;
    QTest::newRow("compression started unasked: the bytes stay data")
        << "ff fa 56 ff f0 78 9c" << "78 9c" << "" << pending;
    // Dropping must still read IAC pairs: ff ff is one body byte, the ff f0 after it is the end,
    // and only 47 is data.
    QTest::newRow("overlong subnegotiation dropped to its end")
        << "ff fa 2c 65 " + QString("41 ").repeated(300) + "ff ff ff f0 47" << "47" << "" << pending;
    QTest::newRow("stream ending inside a subnegotiation") << "48 ff fa 2c 65 00" << "48" << "" << pending;
    QTest::newRow("stream ending after IAC") << "49 ff" << "49" << "" << pending;
}

void TestTelnetCodec::receive() {
    QFETCH(QString, wire);
    QFETCH(QString, data);
    QFETCH(QString, answer);
    QFETCH(int, comPort);
    const std::vector<uint8_t> bytes = Bytes(wire);
    // Whole, and one byte at a time: a read may end anywhere in a command.
    for (bool byteByByte : {false, true}) {
        // A new codec for each pass, or the second would start from options already agreed in the
        // first.
        Codec c;
        std::vector<uint8_t> out;
        if (byteByByte) {
            for (uint8_t byte : bytes) {
                // Relies on Receive appending to out: the bytes of all calls together must equal
                // the expected data.
                c.codec.Receive(&byte, 1, &out);
            }
        } else {
            c.codec.Receive(bytes.data(), bytes.size(), &out);
        }
        // The expected text also passes through Bytes and Hex, so its spacing cannot cause a
        // mismatch.
        QCOMPARE(Hex(out), Hex(Bytes(data)));
        QCOMPARE(Hex(c.codec.Outgoing()), Hex(Bytes(answer)));
        QCOMPARE(static_cast<int>(c.codec.ComPortState()), comPort);
    }
}

// A server that asks for an unknown option without end and never reads the answers.
void TestTelnetCodec::negotiationFloodBounded() {
    Codec c;
    std::vector<uint8_t> flood;
    for (int i = 0; i < 100000; ++i) {
        flood.insert(flood.end(), {0xff, 0xfd, 0x18});
    }
    // Accepting the COM port needs no answer, so it must take effect even when the queue is full,
    // and the data byte behind it must still arrive.
    flood.insert(flood.end(), {0xff, 0xfd, 0x2c, 0x41});
    std::vector<uint8_t> data;
    c.codec.Receive(flood.data(), flood.size(), &data);
    // Leaves room for one three-byte answer begun below the limit: 1365 answers make 4095 bytes,
    // and one more makes 4098.
    QVERIFY2(c.codec.Outgoing().size() <= 4096 + 3, qPrintable(QString::number(c.codec.Outgoing().size())));
    QCOMPARE(c.codec.ComPortState(), TelnetCodec::ComPort::Accepted);
    QCOMPARE(Hex(data), QString("41"));
    // Once written, answers go out again.
    c.codec.Outgoing().clear();
    const uint8_t again[] = {0xff, 0xfd, 0x18};
    c.codec.Receive(again, sizeof again, &data);
    QCOMPARE(Hex(c.codec.Outgoing()), QString("ff fc 18"));
}

void TestTelnetCodec::replies_data() {
    QTest::addColumn<QString>("wire");
    QTest::addColumn<qlonglong>("speed"); // -1: none
    QTest::addColumn<int>("dataSize");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopSize");
    // Server codes are the client's plus 100, so 65 hex (101) answers speed request 1. The speed
    // is four bytes, high byte first: 00 00 4b 00 is 19200.
    QTest::newRow("all four, as ser2net sends them")
        << "ff fa 2c 65 00 00 4b 00 ff f0 ff fa 2c 66 08 ff f0 ff fa 2c 67 03 ff f0 ff fa 2c 68 02 ff f0"
        << 19200ll << 8 << 3 << 2;
    // The value is undoubled before it is read: 00 00 ff ff ff ff becomes 00 00 ff ff, or 65535,
    // and the final ff f0 ends the reply.
    QTest::newRow("a speed with 0xFF in it") << "ff fa 2c 65 00 00 ff ff ff ff ff f0" << 65535ll << -1 << -1 << -1;
    QTest::newRow("the client's own codes are no replies")
        << "ff fa 2c 01 00 00 25 80 ff f0 ff fa 2c 02 07 ff f0" << -1ll << -1 << -1 << -1;
    QTest::newRow("short speed reply ignored") << "ff fa 2c 65 00 4b ff f0" << -1ll << -1 << -1 << -1;
    QTest::newRow("reply with a value too many ignored") << "ff fa 2c 66 08 08 ff f0" << -1ll << -1 << -1 << -1;
    QTest::newRow("notifications and control replies ignored")
        << "ff fa 2c 6a 60 ff f0 ff fa 2c 6b 00 ff f0 ff fa 2c 69 0b ff f0 ff fa 2c 70 03 ff f0" << -1ll << -1 << -1
        << -1;
    // The value 07 had arrived, but without ff f0 the reply is incomplete and must leave dataSize
    // empty.
    QTest::newRow("cut-short reply not taken") << "ff fa 2c 66 07 ff fd 00" << -1ll << -1 << -1 << -1;
    QTest::newRow("a reply under another option not taken") << "ff fa 2b 66 07 ff f0" << -1ll << -1 << -1 << -1;
    QTest::newRow("a later reply wins") << "ff fa 2c 67 01 ff f0 ff fa 2c 67 02 ff f0" << -1ll << -1 << 2 << -1;
}

void TestTelnetCodec::replies() {
    QFETCH(QString, wire);
    QFETCH(qlonglong, speed);
    QFETCH(int, dataSize);
    QFETCH(int, parity);
    QFETCH(int, stopSize);
    Codec c;
    // The request comes first because sending one discards the replies held, as the end of this
    // test checks.
    c.codec.SendLineSettings(SerialLine{});
    const std::vector<uint8_t> bytes = Bytes(wire);
    std::vector<uint8_t> out;
    c.codec.Receive(bytes.data(), bytes.size(), &out);
    QVERIFY(out.empty());
    const ComPortReplies& r = c.codec.Replies();
    // Widened to a signed 64-bit type so that -1 can stand for no reply without clashing with a
    // real speed.
    QCOMPARE(r.speed ? qlonglong{*r.speed} : -1ll, speed);
    QCOMPARE(r.dataSize ? int{*r.dataSize} : -1, dataSize);
    QCOMPARE(r.parity ? int{*r.parity} : -1, parity);
    QCOMPARE(r.stopSize ? int{*r.stopSize} : -1, stopSize);
    c.codec.SendLineSettings(SerialLine{});
    QVERIFY2(!c.codec.Replies().speed && !c.codec.Replies().parity, "replies outlive a new request");
}

void TestTelnetCodec::sent_data() {
    // Columns an action does not use hold 0 or an empty string; for control, data holds the one
    // value byte.
    QTest::addColumn<int>("what"); // 0 data, 1 line settings, 2 purge, 3 control
    QTest::addColumn<QString>("data");
    QTest::addColumn<uint>("speed");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<QString>("wire");
    QTest::newRow("data without 0xFF") << 0 << "01 02 fe" << 0u << 0 << 0 << 0 << "01 02 fe";
    QTest::newRow("every 0xFF doubled")
        << 0 << "ff 00 ff ff 30" << 0u << 0 << 0 << 0 << "ff ff 00 ff ff ff ff 30";
    // Parity goes out one higher than SerialLine holds it: 2 (even) is sent as 03. Stop bits 2 is
    // sent as 02.
    QTest::newRow("19200 8E2") << 1 << "" << 19200u << 8 << 2 << 2
                               << "ff fa 2c 01 00 00 4b 00 ff f0 ff fa 2c 02 08 ff f0 "
                                  "ff fa 2c 03 03 ff f0 ff fa 2c 04 02 ff f0";
    // Stop bits 0 in SerialLine means one stop bit and is sent as 01; parity 1 (odd) is sent as
    // 02.
    QTest::newRow("9600 7O1") << 1 << "" << 9600u << 7 << 1 << 0
                              << "ff fa 2c 01 00 00 25 80 ff f0 ff fa 2c 02 07 ff f0 "
                                 "ff fa 2c 03 02 ff f0 ff fa 2c 04 01 ff f0";
    // 511 is 00 00 01 ff; its last byte is doubled, and then ff f0 closes the command.
    QTest::newRow("a speed with 0xFF in it, doubled") << 1 << "" << 511u << 8 << 0 << 0
                                                      << "ff fa 2c 01 00 00 01 ff ff ff f0 ff fa 2c 02 08 ff f0 "
                                                         "ff fa 2c 03 01 ff f0 ff fa 2c 04 01 ff f0";
    QTest::newRow("purge both buffers") << 2 << "" << 0u << 0 << 0 << 0 << "ff fa 2c 0c 03 ff f0";
    QTest::newRow("RTS on") << 3 << "0b" << 0u << 0 << 0 << 0 << "ff fa 2c 05 0b ff f0";
}

void TestTelnetCodec::sent() {
    QFETCH(int, what);
    QFETCH(QString, data);
    QFETCH(uint, speed);
    QFETCH(int, dataBits);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(QString, wire);
    Codec c;
    const std::vector<uint8_t> bytes = Bytes(data);
    switch (what) {
    case 0: c.codec.SendData(bytes.data(), bytes.size()); break;
    case 1:
        c.codec.SendLineSettings(SerialLine{speed, static_cast<uint8_t>(dataBits), static_cast<uint8_t>(parity),
                                            static_cast<uint8_t>(stopBits)});
        break;
    case 2: c.codec.SendPurge(); break;
    // at(0) throws on an empty vector, so a control row must give its byte in data.
    default: c.codec.SendControl(bytes.at(0)); break;
    }
    QCOMPARE(Hex(c.codec.Outgoing()), Hex(Bytes(wire)));

    // What goes out comes back as it was meant: the data undoubled, the settings as replies.
    TelnetCodec peer;
    std::vector<uint8_t> back;
    peer.Receive(c.codec.Outgoing().data(), c.codec.Outgoing().size(), &back);
    // Only sent data may surface as data at the peer. Settings, purge and control travel as
    // subnegotiations and must leave back empty.
    QCOMPARE(Hex(back), what == 0 ? Hex(bytes) : QString());
}

void TestTelnetCodec::disagreement_data() {
    QTest::addColumn<QString>("replies"); // as the server sends them
    QTest::addColumn<uint>("speed");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<QString>("sentence");
    // Confirms 9600 (25 80 hex) and 8 data bits; each row that uses it adds the parity and stop
    // size replies.
    const QString ok9600 = "ff fa 2c 65 00 00 25 80 ff f0 ff fa 2c 66 08 ff f0 ";
    QTest::newRow("as asked") << ok9600 + "ff fa 2c 67 01 ff f0 ff fa 2c 68 01 ff f0" << 9600u << 0 << 0 << "";
    // The replies are those of the row above; only the request differs, so the speed alone is
    // named.
    QTest::newRow("kept another speed")
        << ok9600 + "ff fa 2c 67 01 ff f0 ff fa 2c 68 01 ff f0" << 19200u << 0 << 0
        << "rfc2217://10.0.0.5:4001 kept 9600 bit/s where 19200 was asked";
    QTest::newRow("kept another parity and stop size")
        << ok9600 + "ff fa 2c 67 01 ff f0 ff fa 2c 68 01 ff f0" << 9600u << 2 << 2
        << "rfc2217://10.0.0.5:4001 kept no parity where even parity was asked, 1 stop bit where 2 stop bits were "
           "asked";
    // Silence is not taken as consent: each setting without a reply is listed.
    QTest::newRow("said nothing") << "" << 9600u << 0 << 0
                                  << "rfc2217://10.0.0.5:4001 did not confirm its speed, data bits, parity, stop bits";
    // Differing values come first, then the unanswered ones after a semicolon. The speed was
    // answered (12 c0 hex is 4800), so it is missing from the second list.
    QTest::newRow("kept one, silent on others")
        << "ff fa 2c 65 00 00 12 c0 ff f0" << 9600u << 0 << 0
        << "rfc2217://10.0.0.5:4001 kept 4800 bit/s where 9600 was asked; did not confirm its data bits, parity, "
           "stop bits";
}

void TestTelnetCodec::disagreement() {
    QFETCH(QString, replies);
    QFETCH(uint, speed);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(QString, sentence);
    Codec c;
    // Data bits are fixed at 8 to match the 66 08 reply in the rows.
    const SerialLine line{speed, 8, static_cast<uint8_t>(parity), static_cast<uint8_t>(stopBits)};
    c.codec.SendLineSettings(line);
    const std::vector<uint8_t> bytes = Bytes(replies);
    std::vector<uint8_t> out;
    c.codec.Receive(bytes.data(), bytes.size(), &out);
    QCOMPARE(QString::fromStdString(ComPortDisagreement("rfc2217://10.0.0.5:4001", line, c.codec.Replies())),
             sentence);
}

// No application object is made: the codec is called directly and needs no event loop.
QTEST_APPLESS_MAIN(TestTelnetCodec)
#include "tst_telnet_codec.moc"
