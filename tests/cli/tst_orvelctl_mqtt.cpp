// SPDX-License-Identifier: GPL-3.0-or-later
// poll --mqtt against a real mosquitto broker on loopback: topics, retained QoS 1 payloads, the
// status and its last will, credentials, and a broker that is down, comes up, goes away and comes
// back while polling goes on.
#include <signal.h>

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "mqtt_rig.h"
#include "orvelctl_process.h"

using namespace std::chrono_literals;

namespace {


void Interrupt(QProcess& process) {
    Signal(process, SIGINT);
}

} // namespace

class TestOrvelctlMqtt : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { m_bus = StartTestBus(); }
    void cleanupTestCase() { m_bus.reset(); }

    void publishesRetainedReadings();
    void lastWillWhenKilled();
    void brokerDownThenBackTwice();
    void credentials();
    void tls();
    void countWaitsForAcknowledgement();
    void ipv6Broker();
    void floodingBrokerIsCut();

private:
    // An empty bus leaves --bus out: the topics then carry the device's file name.
    QStringList Poll(const QString& broker, const QString& bus = "line1", const QStringList& more = {}) const {
        QStringList args{"--device", QString::fromStdString(m_bus->DevicePath()), "--timeout", "50", "poll", "1,5,3",
                         "--interval", "50", "--format", "csv", "--mqtt", broker};
        if (!bus.isEmpty())
            args << "--bus" << bus;
        return args + more;
    }

    std::unique_ptr<SimServer> m_bus;
};

void TestOrvelctlMqtt::publishesRetainedReadings() {
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    auto ctl = StartCtl(Poll(broker.Address()));
    QString out;
    QVERIFY(WaitForLines(*ctl, 1 + 6 * 2, &out)); // two rounds printed

    // Subscribing afterwards: what arrives was kept by the broker, so it was published retained.
    TestSubscriber late(broker.Port(), "orvelseries/#");
    QVERIFY(late.IsConnected());
    MqttMessage pv;
    QVERIFY(late.WaitFor(Topic("orvelseries/line1/01/pv"), kArrival, &pv));
    QVERIFY(pv.retain);
    QCOMPARE(pv.qos, 1);
    const auto payload = nlohmann::json::parse(pv.payload);
    QCOMPARE(payload.size(), size_t{3});
    QCOMPARE(payload["value"].get<double>(), -12.3);
    QCOMPARE(payload["decimals"].get<int>(), 1);
    QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)")
                .match(QString::fromStdString(payload["time"].get<std::string>()))
                .hasMatch());
    MqttMessage sv;
    QVERIFY(late.WaitFor(Topic("orvelseries/line1/01/sv"), kArrival, &sv));
    QCOMPARE(nlohmann::json::parse(sv.payload)["value"].get<double>(), 25.0);
    QVERIFY(late.WaitFor(Topic("orvelseries/line1/03/sv"), kArrival, &sv));
    QCOMPARE(nlohmann::json::parse(sv.payload)["value"].get<int>(), 200);
    MqttMessage status;
    QVERIFY(late.WaitFor(Topic("orvelseries/line1/status"), kArrival, &status));
    QCOMPARE(status.payload, std::string("online"));
    QVERIFY(status.retain);

    Interrupt(*ctl);
    QVERIFY(ctl->waitForFinished(20000));
    QCOMPARE(ctl->exitCode(), 1); // 05 stays silent
    QVERIFY(late.WaitFor(TopicSays("orvelseries/line1/status", "offline"), kArrival));
    // Only accepted readings are published: the silent 05 has no topic.
    for (const MqttMessage& m : late.Messages())
        QVERIFY2(m.topic.find("/05/") == std::string::npos, m.topic.c_str());
}

void TestOrvelctlMqtt::lastWillWhenKilled() {
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    // No --bus: the device's file name (the pseudo-terminal's number) names the bus.
    const std::string device = m_bus->DevicePath();
    const std::string status = "orvelseries/" + device.substr(device.rfind('/') + 1) + "/status";
    TestSubscriber subscriber(broker.Port(), status);
    QVERIFY(subscriber.IsConnected());
    auto ctl = StartCtl(Poll(broker.Address(), QString()));
    QVERIFY(subscriber.WaitFor(TopicSays(status, "online"), kArrival));
    ctl->kill(); // no chance to say goodbye: the broker says it
    QVERIFY(ctl->waitForFinished(10000));
    QVERIFY(subscriber.WaitFor(TopicSays(status, "offline"), kArrival));
}

void TestOrvelctlMqtt::brokerDownThenBackTwice() {
    TestBroker broker; // not running yet
    auto ctl = StartCtl(Poll(broker.Address()));
    QString out;
    // Polling goes on with nobody to publish to.
    QVERIFY(WaitForLines(*ctl, 1 + 6 * 3, &out));

    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    {
        TestSubscriber subscriber(broker.Port(), "orvelseries/#");
        QVERIFY(subscriber.IsConnected());
        QVERIFY(subscriber.WaitFor(Topic("orvelseries/line1/01/pv"), kArrival));
        QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/line1/status", "online"), kArrival));
    }

    broker.Stop();
    const int printed = static_cast<int>(out.count('\n'));
    QVERIFY(WaitForLines(*ctl, printed + 6 * 3, &out)); // three more rounds while the broker is gone

    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber subscriber(broker.Port(), "orvelseries/#");
    QVERIFY(subscriber.IsConnected());
    // A fresh broker kept nothing: these were published after it came back.
    QVERIFY(subscriber.WaitFor(TopicSays("orvelseries/line1/status", "online"), kArrival));
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/line1/03/pv"), kArrival));

    Interrupt(*ctl);
    QVERIFY(ctl->waitForFinished(20000));
    const QString err = QString::fromUtf8(ctl->readAllStandardError());
    QVERIFY2(err.contains("retrying"), qPrintable(err));
    QVERIFY2(err.contains("MQTT connected to " + broker.Address()), qPrintable(err));
}

void TestOrvelctlMqtt::credentials() {
    TestBroker probe; // for its directory
    const QString passwords = probe.Dir() + "/passwords";
    QProcess tool;
    tool.start("mosquitto_passwd", {"-c", "-b", passwords, "reader", "s3cret"});
    QVERIFY(tool.waitForFinished(20000) && tool.exitCode() == 0);
    TestBroker broker("allow_anonymous false\npassword_file " + passwords + "\n");
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber subscriber(broker.Port(), "orvelseries/#", "reader", "s3cret");
    QVERIFY(subscriber.IsConnected());

    auto refused = StartCtl(Poll(broker.Address(), "wrong", {"-u", "reader", "-P", "nope"}));
    QString err;
    QVERIFY2(WaitForError(*refused, "refused", &err), qPrintable(err));
    QString out;
    QVERIFY(WaitForLines(*refused, 1 + 6 * 2, &out)); // refused by the broker, polling all the same
    Interrupt(*refused);
    QVERIFY(refused->waitForFinished(20000));

    auto allowed = StartCtl(Poll(broker.Address(), "right", {"--username", "reader", "--pw", "s3cret"}));
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/right/01/pv"), kArrival));
    Interrupt(*allowed);
    QVERIFY(allowed->waitForFinished(20000));
    for (const MqttMessage& m : subscriber.Messages())
        QVERIFY2(m.topic.rfind("orvelseries/wrong/", 0) != 0, m.topic.c_str());
}

void TestOrvelctlMqtt::tls() {
    // A certificate authority of the test's own, and a broker certificate for 127.0.0.1 signed by it.
    TestBroker probe;
    const QString dir = probe.Dir();
    const auto openssl = [&dir](const QStringList& args) {
        QProcess tool;
        tool.setWorkingDirectory(dir);
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start("openssl", args);
        const bool ok = tool.waitForFinished(60000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
        if (!ok)
            qWarning("openssl %s: %s", qPrintable(args.join(' ')), tool.readAll().constData());
        return ok;
    };
    QFile extensions(dir + "/server.ext");
    QVERIFY(extensions.open(QIODevice::WriteOnly));
    extensions.write("subjectAltName=IP:127.0.0.1\n");
    extensions.close();
    QVERIFY(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
                     "2", "-subj", "/CN=orvelctl test CA"}));
    QVERIFY(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
                     "/CN=127.0.0.1"}));
    QVERIFY(openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                     "server.pem", "-days", "2", "-extfile", "server.ext"}));

    // The subscriber stays on the plain listener; orvelctl comes in through TLS.
    const int tlsPort = FreeLoopbackPort();
    TestBroker broker(QStringLiteral("allow_anonymous true\nlistener %1 127.0.0.1\ncafile %2/ca.pem\n"
                                     "certfile %2/server.pem\nkeyfile %2/server.key\n")
                          .arg(tlsPort)
                          .arg(dir));
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber subscriber(broker.Port(), "orvelseries/#");
    QVERIFY(subscriber.IsConnected());
    const QString tlsAddress = QStringLiteral("127.0.0.1:%1").arg(tlsPort);
    auto ctl = StartCtl(Poll(tlsAddress, "secure", {"--cafile", dir + "/ca.pem", "--tls-version", "tlsv1.2"}));
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/secure/01/pv"), kArrival));
    Interrupt(*ctl);
    QVERIFY(ctl->waitForFinished(20000));

    // Without the authority the broker's certificate is not trusted: nothing gets through.
    auto untrusted = StartCtl(Poll(tlsAddress, "untrusted", {"--tls-use-os-certs"}));
    QString err;
    QVERIFY2(WaitForError(*untrusted, "retrying", &err), qPrintable(err));
    QVERIFY2(err.contains("the broker's certificate is not accepted: self-signed certificate"), qPrintable(err));
    QString out;
    QVERIFY(WaitForLines(*untrusted, 1 + 6 * 2, &out)); // polling all the same
    Interrupt(*untrusted);
    QVERIFY(untrusted->waitForFinished(20000));
    for (const MqttMessage& m : subscriber.Messages())
        QVERIFY2(m.topic.rfind("orvelseries/untrusted/", 0) != 0, m.topic.c_str());

    // Trusted, but reached by a name the certificate does not carry.
    auto misnamed = StartCtl(Poll(QStringLiteral("localhost:%1").arg(tlsPort), "misnamed", {"--cafile", dir + "/ca.pem"}));
    QVERIFY2(WaitForError(*misnamed, "hostname mismatch", &err), qPrintable(err));
    Interrupt(*misnamed);
    QVERIFY(misnamed->waitForFinished(20000));
}

void TestOrvelctlMqtt::countWaitsForAcknowledgement() {
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    const QStringList once{"--device", QString::fromStdString(m_bus->DevicePath()), "poll", "1,3", "--count", "1",
                           "--format", "csv", "--mqtt", broker.Address()};
    // The end came before the connection in some runs: each must have its four readings delivered.
    for (int run = 0; run < 5; ++run) {
        const std::string bus = "run" + std::to_string(run);
        TestSubscriber subscriber(broker.Port(), "orvelseries/" + bus + "/+/+");
        QVERIFY(subscriber.IsConnected());
        const CtlResult r = RunCtl(once + QStringList{"--bus", QString::fromStdString(bus)});
        QCOMPARE(r.status, 0);
        for (const char* topic : {"/01/pv", "/01/sv", "/03/pv", "/03/sv"})
            QVERIFY2(subscriber.WaitFor(Topic("orvelseries/" + bus + topic), kArrival), topic);
    }

    broker.Stop();
    const CtlResult down = RunCtl(once + QStringList{"--bus", "down", "--mqtt-wait", "300"});
    QCOMPARE(down.status, 5);
    QVERIFY2(down.err.contains("4 of 4 readings were not acknowledged by the MQTT broker " + broker.Address()),
             qPrintable(down.err));
    // Only the latest reading of a value waits: the earlier ones never reach the broker, and are
    // counted as not acknowledged.
    const CtlResult repeated = RunCtl({"--device", QString::fromStdString(m_bus->DevicePath()), "poll", "1", "--count", "3",
                                       "--interval", "100", "--format", "csv", "--mqtt", broker.Address(), "--bus", "down",
                                       "--mqtt-wait", "300"});
    QCOMPARE(repeated.status, 5);
    QVERIFY2(repeated.err.contains("6 of 6 readings were not acknowledged by the MQTT broker " + broker.Address() +
                                   " (4 replaced by newer readings while it was away)"),
             qPrintable(repeated.err));
}

void TestOrvelctlMqtt::ipv6Broker() {
    QFile inet6("/proc/net/if_inet6");
    if (!inet6.open(QIODevice::ReadOnly) || !inet6.readAll().contains("00000000000000000000000000000001"))
        QSKIP("no IPv6 loopback here");
    const int v6Port = FreeLoopbackPort();
    TestBroker broker(QStringLiteral("allow_anonymous true\nlistener %1 ::1\n").arg(v6Port));
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber subscriber(broker.Port(), "orvelseries/#");
    QVERIFY(subscriber.IsConnected());
    const CtlResult r = RunCtl({"--device", QString::fromStdString(m_bus->DevicePath()), "poll", "1", "--count", "1",
                                "--bus", "v6", "--mqtt", QStringLiteral("[::1]:%1").arg(v6Port)});
    QCOMPARE(r.status, 0);
    QVERIFY(subscriber.WaitFor(Topic("orvelseries/v6/01/pv"), kArrival));
    QVERIFY2(!r.err.contains("retrying"), qPrintable(r.err));
}

void TestOrvelctlMqtt::floodingBrokerIsCut() {
    FloodingBroker flood;
    auto ctl = StartCtl(Poll(QStringLiteral("127.0.0.1:%1").arg(flood.Port()), "flood"));
    QString err;
    QVERIFY2(WaitForError(*ctl, "larger than 256 kB", &err), qPrintable(err));
    QString out;
    QVERIFY(WaitForLines(*ctl, 1 + 6 * 2, &out)); // polling goes on
    Interrupt(*ctl);
    QVERIFY(ctl->waitForFinished(20000));
    // Each connection was cut long before the announced 256 MB (the rest is what socket buffers hold).
    QVERIFY2(flood.MostSent() < 16LL * 1024 * 1024, qPrintable(QString::number(flood.MostSent())));
}

QTEST_GUILESS_MAIN(TestOrvelctlMqtt)
#include "tst_orvelctl_mqtt.moc"
