// SPDX-License-Identifier: GPL-3.0-or-later
// What orvel-gateway refuses rather than act on: configurations that would remove a limit or
// break its topics, devices that are not its to take, and answers whose value is no digits.
#include <fcntl.h>
#include <modbus.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "gateway_rig.h"

using namespace std::chrono_literals;

// Runs the real orvel-gateway executable as a child process on configuration files written by the
// test, and judges it by exit status, standard error, MQTT messages, Modbus answers and what
// simulated buses saw. The first two tests feed it files and look for mistakes reported at their
// line and column. The last two let it run against simulated controllers, wait for what it logs,
// and end it with SIGTERM, expecting exit status 0. The tests share one temporary directory and
// otherwise build their own buses, brokers and ports, so none depends on another having run.
class TestGatewayConfig : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this with configErrors by the _data suffix: it runs first and fills the table,
    // then configErrors runs once for each row. Renaming one without the other breaks the pair.
    void configErrors_data();
    void configErrors();
    void everyMistakeInOneRun();
    void answersWithoutDigits();
    void devicesNotItsToTake();

private:
    // Holds the configuration files, and the symbolic link that configErrors_data makes and
    // configErrors relies on. The directory is removed with the test object, so paths in it stay
    // valid from the building of a row to its run.
    QTemporaryDir m_dir;
};

// Values that passed before and broke something later, each refused at its place in the file:
// a limit of nan limits nothing, a NUL cuts a topic or a path short where C reads it, two buses on
// one device each find it busy for ever. where is "LINE:COLUMN: KEY: ...", or empty for a file
// that must pass.
void TestGatewayConfig::configErrors_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("where");
    const QString bus = "[[bus]]\nname = \"line4\"\ndevice = \"/dev/null\"\n";
    const QString controller = bus + "[[bus.controller]]\naddress = 3\nallow_write = true\n"; // lines 1-6
    const QString p = "bus[0].controller[0].";
    // The column is that of the value, not of the key: "min = " is six characters, so nan starts
    // at column 7. The text in where may stop early, as in the rows below, since configErrors
    // looks for it as a part of the output.
    QTest::newRow("min nan") << controller + "min = nan\n" << "7:7: " + p + "min: must be a finite number, not nan";
    QTest::newRow("max -nan") << controller + "max = -nan\n" << "7:7: " + p + "max: must be a finite number";
    QTest::newRow("max inf") << controller + "max = +inf\n" << "7:7: " + p + "max: must be a finite number";
    QTest::newRow("min -inf") << controller + "min = -inf\n" << "7:7: " + p + "min: must be a finite number";
    QTest::newRow("max past four digits") << controller + "max = 20000\n"
                                          << "7:7: " + p + "max: 20000 is outside -1999..9999";
    QTest::newRow("min past four digits") << controller + "min = -2000.5\n"
                                          << "7:7: " + p + "min: -2000.5 is outside -1999..9999";
    // The list of speeds is matched in full, so a speed added to or taken from the gateway's table
    // has to be changed here too. The next row takes 14400 from that list and must pass.
    QTest::newRow("a speed the controllers do not speak") << bus + "speed = 9601\ndiscover = true\n"
                                                            << "4:9: bus[0].speed: 9601 is not one of the controllers' "
                                                               "speeds: 110, 300, 600, 1200, 2400, 4800, 9600, 14400, "
                                                               "19200, 38400, 56000, 57600, 115200, 128000, 256000";
    QTest::newRow("the table's odd speed") << bus + "speed = 14400\ndiscover = true\n" << "";
    // Both ends of -1999..9999 are inside the range, and a limit may be written as a whole number
    // or with a decimal point.
    QTest::newRow("limits at the edges") << controller + "min = -1999\nmax = 9999.0\n" << "";
    // The doubled backslash leaves the escape for the TOML parser, so the NUL comes to be only in
    // the parsed value. Bytes are counted from 1: "plant" is five bytes, which puts the NUL at
    // byte 6.
    QTest::newRow("NUL in topic_prefix") << "[mqtt]\ntopic_prefix = \"plant\\u0000x\"\n" + bus
                                         << "2:16: mqtt.topic_prefix: must not hold a control character 0x00 at byte 6";
    QTest::newRow("NUL in device") << "[[bus]]\nname = \"line4\"\ndevice = \"/dev/null\\u0000\"\ndiscover = true\n"
                                   << "3:10: bus[0].device: must not hold a control character 0x00 at byte 10";
    QTest::newRow("line break in a name") << bus + "[[bus.controller]]\naddress = 3\nname = \"Oven\\n3\"\n"
                                          << "6:8: " + p + "name: must not hold a control character 0x0A at byte 5";
    QTest::newRow("DEL in a unit") << bus + "[[bus.controller]]\naddress = 3\nunit = \"\\u007F\"\n"
                                   << "6:8: " + p + "unit: must not hold a control character 0x7F at byte 1";
    // Here the parser itself fails, one column after the n, where it meets the line break. It must
    // quote that character as \x0A: a raw line break would split the message, and its second half
    // would fail the check in configErrors that a line starts with the file's path.
    QTest::newRow("a line break quoted by the parser") << controller + "min = n\n"
                                                       << "7:8: Error while parsing floating-point: expected 'nan', saw "
                                                          "'n\\x0A'";
    QTest::newRow("a space in the broker's host") << "[mqtt]\nhost = \"broker lan:1883\"\n" + bus
                                                  << "2:8: mqtt.host: a space or control character in the host of "
                                                     "'broker lan:1883'";
    // What the user wrote, named back with what to write instead.
    const QString found = bus + "discover = true\n";
    // The advice is built from the URL's own parts: host and port are named apart here, and in the
    // next row, whose URL has no port, the advice leaves the port out.
    QTest::newRow("broker as an mqtt:// URL") << "[mqtt]\nhost = \"mqtt://broker.lan:1883\"\n" + found
                                              << "2:8: mqtt.host: 'mqtt://broker.lan:1883' is a URL: drop 'mqtt://' and "
                                                 "write host = \"broker.lan\" with port = 1883";
    QTest::newRow("broker as a tcp:// URL") << "[mqtt]\nhost = \"tcp://10.0.0.5\"\n" + found
                                            << "2:8: mqtt.host: 'tcp://10.0.0.5' is a URL: drop 'tcp://' and write "
                                               "host = \"10.0.0.5\"";
    // Ports below 1024 are refused for both listeners. The row on 1024 further down shows that the
    // bound itself is allowed.
    QTest::newRow("Modbus on 502") << "[modbus]\nlisten = \"127.0.0.1:502\"\n" + found
                                   << "2:10: modbus.listen: port 502 is below 1024, which the service has no privilege";
    QTest::newRow("HTTP on 80") << "[http]\nlisten = \"0.0.0.0:80\"\n" + found
                                << "2:10: http.listen: port 80 is below 1024";
    QTest::newRow("HTTP on 1024") << "[http]\nlisten = \"127.0.0.1:1024\"\n" + found << "";
    // The two files of a client certificate go together, and the message stands at the one that
    // was given, since the one left out has no place in the file.
    QTest::newRow("certfile without keyfile") << "[mqtt]\ncertfile = \"/etc/c.pem\"\n" + found
                                              << "2:12: mqtt.certfile: needs keyfile";
    QTest::newRow("keyfile without certfile") << "[mqtt]\nkeyfile = \"/etc/k.pem\"\n" + found
                                              << "2:11: mqtt.keyfile: needs certfile";
    QTest::newRow("tab in username") << "[mqtt]\nusername = \"a\\tb\"\n" + bus
                                     << "2:12: mqtt.username: must not hold a control character 0x09";
    const QString topic = "must be a topic without '+', '#', an empty level or a leading or trailing '/'";
    // One row for each way a topic can be malformed: the two wildcards, an empty first or last
    // level, nothing at all, and an empty level in the middle. An empty prefix that is written out
    // is thus a mistake and not a request for the default.
    for (const char* prefix : {"plant/+", "#", "/plant", "plant/", "", "plant//hall"})
        QTest::newRow(qPrintable(QStringLiteral("topic_prefix '%1'").arg(prefix)))
            << QStringLiteral("[mqtt]\ntopic_prefix = \"%1\"\n").arg(prefix) + bus
            << "2:16: mqtt.topic_prefix: " + topic;
    QTest::newRow("topic_prefix of two levels") << "[mqtt]\ntopic_prefix = \"plant/hall2\"\n" + bus + "discover = true\n" << "";
    // One byte past the limit; the row with 256 bytes below must pass, and the two together pin
    // the bound exactly. The rows on discovery_prefix (129 bytes) and ha_status_topic (128 bytes)
    // do the same for the limit of 128.
    QTest::newRow("client_id of 257 bytes") << "[mqtt]\nclient_id = \"" + QString(257, 'c') + "\"\n" + bus
                                            << "2:13: mqtt.client_id: is 257 bytes long; at most 256";
    // Every name the broker sees is bounded, so that each topic stays a few hundred bytes.
    QTest::newRow("topic_prefix of 100000 bytes") << "[mqtt]\ntopic_prefix = \"" + QString(100000, 'p') + "\"\n" + bus
                                                  << "2:16: mqtt.topic_prefix: is 100000 bytes long; at most 128";
    QTest::newRow("discovery_prefix of 129 bytes")
            << "[mqtt]\ndiscovery_prefix = \"" + QString(129, 'd') + "\"\n" + bus
            << "2:20: mqtt.discovery_prefix: is 129 bytes long; at most 128";
    QTest::newRow("ha_status_topic of 128 bytes")
            << "[mqtt]\nha_status_topic = \"" + QString(128, 'h') + "\"\n" + bus + "discover = true\n" << "";
    QTest::newRow("username of 257 bytes") << "[mqtt]\nusername = \"" + QString(257, 'u') + "\"\n" + bus
                                           << "2:12: mqtt.username: is 257 bytes long; at most 256";
    QTest::newRow("client_id of 256 bytes") << "[mqtt]\nclient_id = \"" + QString(256, 'c') + "\"\n" + bus + "discover = true\n"
                                            << "";
    const QString second = "[[bus]]\nname = \"line5\"\ndevice = \"%1\"\ndiscover = true\n"; // lines 5-8
    QTest::newRow("one device on two buses") << bus + "discover = true\n" + second.arg("/dev/null")
                                             << "7:10: bus[1].device: '/dev/null' is the device of bus line4 already";
    // The link's path differs from /dev/null as text, so this row passes only if the gateway
    // compares what the paths lead to.
    const QString link = m_dir.filePath("null-link");
    QFile::link("/dev/null", link);
    QTest::newRow("one device under two paths") << bus + "discover = true\n" + second.arg(link)
                                                << "7:10: bus[1].device: '" + link + "' is the device of bus line4";
    // Neither usb0 nor usb1 is ever created in the directory. Absent devices must not fail the
    // check, nor be taken for one another because neither can be resolved; the next row shows that
    // the same absent path twice is still caught.
    QTest::newRow("two devices not plugged in yet")
        << "[[bus]]\nname = \"line4\"\ndevice = \"" + m_dir.filePath("usb0") + "\"\ndiscover = true\n" +
               second.arg(m_dir.filePath("usb1"))
        << "";
    QTest::newRow("the same device not plugged in yet")
        << "[[bus]]\nname = \"line4\"\ndevice = \"" + m_dir.filePath("usb0") + "\"\ndiscover = true\n" +
               second.arg(m_dir.filePath("usb0"))
        << "7:10: bus[1].device: '" + m_dir.filePath("usb0") + "' is the device of bus line4";
    const QString network = "[[bus]]\nname = \"line4\"\ndevice = \"%1\"\ndiscover = true\n"; // lines 1-4
    QTest::newRow("a scheme no transport knows")
        << network.arg("socket://10.0.0.5:4001")
        << "3:10: bus[0].device: \"socket://10.0.0.5:4001\": unknown kind of device \"socket://\"; a network device "
           "is tcp://HOST:PORT or rfc2217://HOST:PORT";
    QTest::newRow("a network device without port") << network.arg("rfc2217://10.0.0.5")
                                                    << "3:10: bus[0].device: \"rfc2217://10.0.0.5\": no port";
    // The same host on two ports is two devices. The next row repeats host and port and is
    // refused.
    QTest::newRow("two device servers") << network.arg("tcp://10.0.0.5:4001") + second.arg("rfc2217://10.0.0.5:4002")
                                        << "";
    QTest::newRow("one device server port twice")
        << network.arg("tcp://10.0.0.5:4001") + second.arg("tcp://10.0.0.5:4001")
        << "7:10: bus[1].device: 'tcp://10.0.0.5:4001' is the device of bus line4";
    // A shared bus: its listener's address, and the share's settings only where there is a share.
    const QString shared = bus + "discover = true\n"; // lines 1-4
    QTest::newRow("a share") << shared + "share = \"127.0.0.1:7001\"\nshare_writes = true\nshare_clients = 2\n"
                                         "share_idle_s = 30\n"
                             << "";
    QTest::newRow("a share without port") << shared + "share = \"127.0.0.1\"\n"
                                          << "5:9: bus[0].share: no port in '127.0.0.1': write ADDRESS:PORT";
    QTest::newRow("an empty share") << shared + "share = \"\"\n" << "5:9: bus[0].share: missing";
    // The top-level domain .invalid is reserved never to resolve, so the row does not depend on
    // the network it runs in. The expected text ends at "cannot", ahead of whatever reason
    // follows.
    QTest::newRow("a share's host that does not resolve")
        << shared + "share = \"no-such-host.invalid:7001\"\n" << "5:9: bus[0].share: 'no-such-host.invalid' cannot";
    QTest::newRow("share_writes without a share") << shared + "share_writes = true\n"
                                                  << "5:16: bus[0].share_writes: without share";
    QTest::newRow("share_clients of none") << shared + "share = \"127.0.0.1:7001\"\nshare_clients = 0\n"
                                           << "6:17: bus[0].share_clients: 0 is outside 1..64";
    // The quotes make the value a string, and it is refused although its digits would be a number:
    // types are not converted.
    QTest::newRow("share_idle_s as text") << shared + "share = \"127.0.0.1:7001\"\nshare_idle_s = \"300\"\n"
                                          << "6:16: bus[0].share_idle_s: must be a whole number";
    QTest::newRow("one share port on two buses")
        << shared + "share = \"127.0.0.1:7001\"\n" + "[[bus]]\nname = \"line5\"\ndevice = \"/dev/zero\"\n"
                                                        "discover = true\nshare = \"0.0.0.0:7001\"\n"
        << "10:9: bus[1].share: port 7001 is the share of bus line4 already";
    QTest::newRow("a share on the Modbus port")
        << "[modbus]\nlisten = \"127.0.0.1:1502\"\n" + shared + "share = \"127.0.0.1:1502\"\n"
        << "7:9: bus[0].share: 127.0.0.1:1502: port 1502 is the Modbus listener's already";
}

// Writes the row's text to bad.toml, replacing that of the row before, and runs the gateway on it.
void TestGatewayConfig::configErrors() {
    QFETCH(QString, text);
    QFETCH(QString, where);
    const QString path = WriteFile(m_dir, "bad.toml", text);
    // A file without mistakes is tried with --check alone, because with --config the gateway would
    // go on to run as a service instead of ending.
    if (where.isEmpty()) {
        const CtlResult r = RunGateway({"--check", path});
        QVERIFY2(r.status == 0, qPrintable(r.err));
        return;
    }
    // Both ways of reading the file must refuse it alike, with exit status 2 and the same place.
    for (const QString& option : {QStringLiteral("--check"), QStringLiteral("--config")}) {
        const CtlResult r = RunGateway({option, path});
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.contains(path + ":" + where), qPrintable(r.err));
        // Every mistake of the file in this one run, each one line of the log naming its place,
        // whatever the file held.
        for (const QString& line : r.err.split('\n', Qt::SkipEmptyParts))
            QVERIFY2(line.startsWith(path + ":") || line.startsWith("orvel-gateway: " + path + ":"), qPrintable(r.err));
    }
}

// Controllers showing a fault text, under a good block check: each is said once in the log,
// counted as unanswered (so it goes offline), never published and never served over Modbus,
// while its neighbour on the same bus is read as usual.
// Three mistakes in three tables, and one more in a controller after a bad one: one run says
// them all, each at its place, and nothing that only follows from another.
void TestGatewayConfig::everyMistakeInOneRun() {
    const QString path = WriteFile(m_dir, "four.toml",
                                   "[mqtt]\nhost = \"mqtt://broker.lan\"\nport = 0\n"      // 1-3
                                   "[modbus]\nlisten = \"127.0.0.1:502\"\n"                 // 4-5
                                   "[[bus]]\nname = \"line 1\"\ndevice = \"/dev/null\"\n"  // 6-8
                                   "[[bus.controller]]\naddress = 100\n"                     // 9-10
                                   "[[bus.controller]]\naddress = 4\nmax = 1e9\n");         // 11-13
    // Here the number of lines is compared as well, unlike in configErrors: six mistakes must give
    // exactly six lines, so a message that merely follows from another mistake fails the test. The
    // order of the lines is left open.
    for (const QString& option : {QStringLiteral("--check"), QStringLiteral("--config")}) {
        const CtlResult r = RunGateway({option, path});
        QCOMPARE(r.status, 2);
        const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
        const QStringList expected = {":2:8: mqtt.host: 'mqtt://broker.lan' is a URL", ":3:8: mqtt.port: 0 is outside",
                                      ":5:10: modbus.listen: port 502", ":7:8: bus[0].name: must be 1 to 64",
                                      ":10:11: bus[0].controller[0].address: 100 is outside 1..99",
                                      ":13:7: bus[0].controller[1].max: 1e+09 is outside"};
        QVERIFY2(lines.size() == expected.size(), qPrintable(r.err));
        for (const QString& said : expected)
            QVERIFY2(r.err.contains(path + said), qPrintable(said + " not in:\n" + r.err));
    }
}

void TestGatewayConfig::answersWithoutDigits() {
    struct Faulty {
        int address;
        // Six characters: the sign, four value digits and the decimal count. They are bytes 8 to
        // 13 of the answer, which is how the byte numbers in said come about: in " 1234/" the
        // slash is the sixth character, hence byte 13.
        const char* text; // from the sign on
        const char* said;
    };
    // A byte that can be printed is quoted in the message, another is given in hex, as FF. The
    // literal of the third row is split before its 1 because a hex escape takes in as many hex
    // digits as follow; joined, \xFF1 would be one number too large for a char.
    const Faulty faulty[] = {
        {3, " ----1", "PV answer rejected, value byte 9 '-' is no digit"},
        {5, "  1231", "PV answer rejected, value byte 9 ' ' is no digit"},
        {7, " \xFF\xFF\xFF\xFF" "1", "PV answer rejected, value byte 9 FF is no digit"},
        {9, " 1234/", "PV answer rejected, decimal count byte 13 '/' is no digit"},
    };
    // Controller 1 gets no entry in faults and is the healthy neighbour. Its negative value also
    // exercises the sign, over MQTT and over Modbus.
    std::vector<SimController> controllers{{1, -12.3, 25.0, 1}};
    std::map<int, SimFaults> faults;
    // Collects a controller table for each address. It is appended after the [[bus]] table further
    // down, since in TOML a [[bus.controller]] belongs to the last [[bus]] before it.
    QString table = "[[bus.controller]]\naddress = 1\n";
    for (const Faulty& f : faulty) {
        controllers.push_back({f.address, 12.3, 25.0, 1});
        faults[f.address].valueText = f.text;
        table += QStringLiteral("[[bus.controller]]\naddress = %1\n").arg(f.address);
    }
    auto bus = StartBus(controllers, faults);
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    // Subscribed before the gateway starts, so that its messages are seen from the first one on
    // and the later search for unwanted topics misses none.
    TestSubscriber subscriber(broker.Port(), "orvelseries/#");
    QVERIFY(subscriber.IsConnected());
    const int modbusPort = FreeLoopbackPort();
    const QString path = WriteFile(m_dir, "digits.toml",
                                   QStringLiteral("[mqtt]\nport = %1\n[modbus]\nlisten = \"127.0.0.1:%2\"\n"
                                                  "[[bus]]\nname = \"line\"\ndevice = \"%3\"\ntimeout_ms = 50\n")
                                           .arg(broker.Port())
                                           .arg(modbusPort)
                                           .arg(QString::fromStdString(bus->DevicePath())) +
                                       table);
    auto gateway = StartGateway({"--config", path});

    MqttMessage reading;
    // The topic's second level, digits, is the base name of digits.toml and is given by no setting
    // in the file. The address is written with two digits, so controller 1 is 01.
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/digits/line/01/pv"), kArrival, &reading));
    QCOMPARE(nlohmann::json::parse(reading.payload)["value"].get<double>(), -12.3);
    QString err;
    for (const Faulty& f : faulty) {
        const std::string name = QStringLiteral("orvelseries/digits/line/%1/").arg(f.address, 2, 10, QChar('0')).toStdString();
        // Offline comes first: the controller does answer on the wire, but an answer that is
        // rejected must count as none.
        QVERIFY(subscriber.WaitFor(TopicSays(name + "availability", "offline"), kArrival));
        // The <4> in front is the syslog priority for a warning. With no name in the file, the
        // controller is called by its address, so %1 stands in the text twice and both are filled
        // by the first arg.
        const QString said = QStringLiteral("<4>bus line: controller %1 (Controller %1) %2; not published")
                                 .arg(f.address, 2, 10, QChar('0'))
                                 .arg(f.said);
        QVERIFY2(WaitForError(*gateway, said, &err), qPrintable(err));
        QCOMPARE(err.count(said), 1); // once, not at every poll
    }
    // Another round of the whole bus, and still nothing of theirs.
    QVERIFY(bus->WaitForAnswers(bus->AnswersSent() + 12, 20s));
    for (const MqttMessage& m : subscriber.Messages()) {
        for (const Faulty& f : faulty) {
            const std::string name = QStringLiteral("orvelseries/digits/line/%1/").arg(f.address, 2, 10, QChar('0')).toStdString();
            // Just pv and sv are forbidden. Other topics of these controllers must appear, as
            // their availability was awaited above.
            QVERIFY2(m.topic != name + "pv" && m.topic != name + "sv", m.topic.c_str());
        }
    }

    ModbusClient modbus(modbusPort);
    QVERIFY(modbus.connected);
    uint16_t registers[5] = {};
    QVERIFY(modbus.Read(1, registers));
    // Registers are unsigned 16-bit words, so the value is read back as signed: -12.3 with one
    // decimal is -123, which travels as 65413. The braces give both sides of QCOMPARE the same
    // type.
    QCOMPARE(static_cast<int16_t>(registers[0]), int16_t{-123});
    for (const Faulty& f : faulty) {
        QVERIFY2(!modbus.Read(f.address, registers), qPrintable(QString::number(f.address)));
        // libmodbus sets this for the exception "gateway target device failed to respond", so the
        // gateway did answer and said that it has no data. A timeout or a refused connection would
        // leave another errno. It is compared right after Read, before another call can change it.
        QCOMPARE(errno, EMBXGTAR); // never online: no register holds a value of it
    }

    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
    QCOMPARE(gateway->exitCode(), 0);
}

// Two buses of one gateway: one whose device is the gateway's own standard input (a terminal no
// session controls, so no session check sees it), refused with its reason and never written to;
// one on a bare pseudo-terminal that goes away, not opened again under the bus's name once its
// number may be somebody else's, as the console says in its caption. The other bus runs on.
void TestGatewayConfig::devicesNotItsToTake() {
    // Two simulated buses, each with one controller, so that what happens to one can be told from
    // the requests the other sees.
    auto own = StartBus({{1, -12.3, 25.0, 1}});
    auto going = StartBus({{2, 20.5, 25.0, 1}});
    const QString ownPath = QString::fromStdString(own->DevicePath());
    const QString goingPath = QString::fromStdString(going->DevicePath());
    const QString path = WriteFile(m_dir, "devices.toml",
                                   QStringLiteral("[mqtt]\nport = %1\n"
                                                  "[[bus]]\nname = \"own\"\ndevice = \"%2\"\n"
                                                  "[[bus.controller]]\naddress = 1\n"
                                                  "[[bus]]\nname = \"going\"\ndevice = \"%3\"\n"
                                                  "[[bus.controller]]\naddress = 2\n")
                                       .arg(FreeLoopbackPort())
                                       .arg(ownPath, goingPath));
    QProcess gateway;
    // Converted in the parent and captured by value, because the modifier runs between fork and
    // exec, where allocating memory or taking a lock could hang the child. It keeps to open, dup2
    // and _exit for the same reason.
    const QByteArray stdinPath = ownPath.toLocal8Bit();
    gateway.setChildProcessModifier([stdinPath] {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the child on
        // opening. Without it a check of the session could refuse the device before the one on
        // standard input is put to the test.
        const int fd = open(stdinPath.constData(), O_RDWR | O_NOCTTY);
        if (fd < 0 || dup2(fd, STDIN_FILENO) != STDIN_FILENO)
            _exit(99);
    });
    gateway.start(GATEWAY_EXE, {"--config", path});
    QVERIFY(gateway.waitForStarted());
    QString err;
    QVERIFY2(WaitForError(gateway, "bus own: " + ownPath + " is this program's own standard input, not a free "
                                   "serial port. Retrying every 2 s.", &err),
             qPrintable(err));
    // The bus beside the refused one must be polled normally, and it must have been open before it
    // is taken away below, or there would be nothing to lose.
    QVERIFY(going->WaitForAnswers(4, 20s));

    // Takes the simulated bus away while the gateway is using it, which is what makes the
    // pseudo-terminal's path disappear.
    going->Stop();
    QVERIFY2(WaitForError(gateway, "bus going lost; " + goingPath + " is gone. A pseudo-terminal's number goes to the "
                                   "next program that asks, so it is not opened again",
                          &err),
             qPrintable(err));
    QVERIFY2(err.contains("Not polled as bus going."), qPrintable(err));
    // Checked this late so that it covers the retries up to here as well as the first attempt: the
    // simulator has been listening since before the gateway started and must not have seen a
    // single request.
    QCOMPARE(own->RequestsSeen(), uint64_t{0});

    Signal(gateway, SIGTERM);
    QVERIFY(gateway.waitForFinished(10000));
    QCOMPARE(gateway.exitCode(), 0);
}

// Supplies main with a QCoreApplication, so the test needs no display. The include after it brings
// in the code that moc generates for Q_OBJECT; it must come after the class, which is declared in
// this source and not in a header.
QTEST_GUILESS_MAIN(TestGatewayConfig)
#include "tst_gateway_config.moc"
