// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway's health figures seen from outside: [http] read and checked, the figures of a
// simulated bus (controllers answering, one silent, one with a hostile name) served on /metrics,
// /status.json and the status page by the running gateway, judged by promtool, and the listener
// in the all-or-nothing reload.
#include <signal.h>

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <map>

#include <nlohmann/json.hpp>

#include "gateway_rig.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A status of 0 means no HTTP answer came at all: Fetch leaves it so on a timeout, and a refused
// connection carries no status code to convert.
struct Got {
    int status = 0;
    QByteArray body;
};

// One blocking GET from the loopback. The manager lives for one call only, so a connection kept
// open by an earlier call can't stand in for a listener that has gone. It is declared before the
// reply and so outlives it.
Got Fetch(int port, const QString& path) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    // Qt aborts a transfer stalled for 10 s and emits finished for that too, so the 15 s wait
    // below is only the outer limit.
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    // The finished state is looked at first, because a signal sent before the spy existed would
    // never be counted and the wait would run to its end.
    if (!reply->isFinished() && !done.wait(15000))
        return {};
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

// The value of one series in a scrape; -1 when it is not there.
double Series(const QByteArray& metrics, const QString& series) {
    // The series is given with its labels, in the order the gateway writes them. The space added
    // to it makes the match end where the name ends: 'x{a="1"}' finds 'x{a="1"} 182.4' and gives
    // 182.4, while 'x' alone does not match that line. The cut counts characters of the series as
    // bytes of the line, which agree for ASCII names.
    for (const QByteArray& line : metrics.split('\n')) {
        if (line.startsWith(series.toUtf8() + ' '))
            return line.mid(series.size() + 1).toDouble();
    }
    // An absent series thus also fails comparisons such as == 0 or >= 3 instead of passing for a
    // figure of zero.
    return -1;
}

// Used as a controller's name: the status page must show it escaped, /status.json must give it
// back unchanged.
const QString kHostile = QStringLiteral("<script>alert(1)</script>");

} // namespace

// The two check tests only run the gateway with --check on a written file; servesFigures alone
// needs a simulated bus and a broker.
class TestGatewayStatus : public QObject {
    Q_OBJECT

private slots:
    void checkRefuses_data();
    void checkRefuses();
    void checkWarnsOfUnits_data();
    void checkWarnsOfUnits();
    void servesFigures();
};

// Each row's http text becomes the body of the [http] table, and says is a fragment expected on
// stderr. Rows that give only the key, such as http.listen, leave the wording of the message open.
void TestGatewayStatus::checkRefuses_data() {
    QTest::addColumn<QString>("http");
    QTest::addColumn<QString>("says");
    QTest::newRow("no port") << "listen = \"127.0.0.1\"" << "http.listen: no port in '127.0.0.1'";
    QTest::newRow("no listen") << "" << "http.listen: missing: the address to serve on";
    QTest::newRow("a host that is none") << "listen = \"no-such-host.invalid:8080\"" << "http.listen: 'no-such-host.invalid' cannot be resolved";
    QTest::newRow("port out of range") << "listen = \"127.0.0.1:70000\"" << "http.listen";
    QTest::newRow("an unknown key") << "listen = \"127.0.0.1:8080\"\nport = 8080" << "http.port";
}

void TestGatewayStatus::checkRefuses() {
    QFETCH(QString, http);
    QFETCH(QString, says);
    QTemporaryDir dir;
    // The bus and its controller are the same in each row, so the rows differ in nothing but their
    // [http] table.
    const QString path = WriteFile(dir, "bad.toml",
                                   "[http]\n" + http + "\n[[bus]]\nname = \"line1\"\ndevice = \"/dev/ttyUSB0\"\n"
                                   "[[bus.controller]]\naddress = 1\n");
    const CtlResult r = RunGateway({"--check", path});
    QVERIFY2(r.status != 0, qPrintable(r.out));
    // Failing is not enough: the message must name the key at fault, or a refusal for some other
    // reason would pass.
    QVERIFY2(r.err.contains(says), qPrintable(r.err));
}

void TestGatewayStatus::checkWarnsOfUnits_data() {
    QTest::addColumn<QString>("unit");
    QTest::addColumn<bool>("warned");
    // Three spellings pass without a warning: °C, °F and K. The degree sign counts, so a bare F is
    // warned of.
    QTest::newRow("degrees Celsius") << "°C" << false;
    QTest::newRow("degrees Fahrenheit") << "°F" << false;
    QTest::newRow("kelvin") << "K" << false;
    QTest::newRow("F without the degree sign") << "F" << true;
    QTest::newRow("degC spelt out") << "degC" << true;
    QTest::newRow("a pressure") << "bar" << true;
}

// Home Assistant drops the temperature class for a unit it does not know, without a word: --check says it.
void TestGatewayStatus::checkWarnsOfUnits() {
    QFETCH(QString, unit);
    QFETCH(bool, warned);
    QTemporaryDir dir;
    const QString path = WriteFile(dir, "units.toml",
                                   "[[bus]]\nname = \"line1\"\ndevice = \"/dev/ttyUSB0\"\n"
                                   "[[bus.controller]]\naddress = 4\nname = \"Press\"\nunit = \"" + unit + "\"\n");
    const CtlResult r = RunGateway({"--check", path});
    // The unit is a matter for a warning, not an error: --check succeeds for the warned rows too.
    QCOMPARE(r.status, 0);
    // Address 4 from the file is expected as 04, in two digits.
    const QString warning = "bus line1: controller 04 (Press): unit '" + unit + "' is none Home Assistant takes as a temperature";
    // Comparing with warned tests both ways: the warning has to be there for bar and has to be
    // missing for °C.
    QVERIFY2(r.err.contains(warning) == warned, qPrintable(r.err));
}

// One long scenario in which each stage builds on the state the last one left: first figures,
// discovery and page on the first port, then three reloads made by rewriting the same file and
// sending SIGHUP. The stages can't be reordered freely.
void TestGatewayStatus::servesFigures() {
    SimOptions options;
    // Controller 1 has an SV of 185.0, above the max of 150.0 configured below. Address 9 is
    // configured but not simulated, which makes it the silent one.
    options.controllers = {{1, 182.4, 185.0, 1}, {2, 20.0, 30.0, 0}};
    // The PV must stand still, since 182.4 is compared exactly in both the scrape and the JSON.
    options.pvMoves = false;
    SimServer sim(options);
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    const int port = FreeLoopbackPort();
    const int port2 = FreeLoopbackPort();
    QTemporaryDir dir;
    // The text before and after the [http] table is kept apart, so that each reload can change the
    // listener and leave the rest alike.
    const QString head = QStringLiteral("[gateway]\nname = \"hall2\"\n[mqtt]\nport = %1\n").arg(broker.Port());
    // The short timeout lets the requests to silent address 9 fail quickly. Only address 1 may be
    // written, so its SV becomes a number entity and that of address 2 a plain sensor.
    const QString bus = QStringLiteral("[[bus]]\nname = \"line1\"\ndevice = \"%1\"\ntimeout_ms = 100\n"
                                       "[[bus.controller]]\naddress = 1\nname = \"Oven 1\"\nallow_write = true\n"
                                       "min = 20.0\nmax = 150.0\n"
                                       "[[bus.controller]]\naddress = 2\nname = \"%2\"\n"
                                       "[[bus.controller]]\naddress = 9\nname = \"Missing 9\"\n")
                            .arg(QString::fromStdString(sim.DevicePath()), kHostile);
    const auto http = [](int p) { return QStringLiteral("[http]\nlisten = \"127.0.0.1:%1\"\n").arg(p); };
    const QString path = WriteFile(dir, "hall2.toml", head + http(port) + bus);
    std::unique_ptr<QProcess> gateway = StartGateway({"--config", path});

    // Served once the figures say what the bus did: answers from 01, silence from 09.
    const QString oven = QStringLiteral("{gateway=\"hall2\",bus=\"line1\",address=\"01\"}");
    const QString missing = QStringLiteral("{gateway=\"hall2\",bus=\"line1\",address=\"09\"}");
    // Kept outside the lambda: the last scrape serves the failure message, the checks after it,
    // promtool and the later comparison of counts.
    Got metrics;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     metrics = Fetch(port, "/metrics");
                     // All four conditions must hold in the same scrape.
                     return Series(metrics.body, "orvel_controller_accepted_answers_total" + oven) > 5 &&
                            Series(metrics.body, "orvel_controller_unanswered_requests_total" + missing) >= 3 &&
                            Series(metrics.body, "orvel_controller_online" + missing) == 0 &&
                            Series(metrics.body, "orvel_gateway_broker_connected{gateway=\"hall2\"}") == 1;
                 },
                 30000),
             metrics.body.constData());
    QCOMPARE(metrics.status, 200);
    QCOMPARE(Series(metrics.body, "orvel_controller_process_value" + oven), 182.4);
    QCOMPARE(Series(metrics.body, "orvel_bus_line_open{gateway=\"hall2\",bus=\"line1\"}"), 1.0);
    const double p95 = Series(metrics.body, "orvel_controller_answer_p95_seconds" + oven);
    // The upper bound also catches a figure given in milliseconds: 5 ms has to read 0.005, not 5.
    QVERIFY2(p95 > 0 && p95 < 0.5, qPrintable(QString::number(p95)));
    // Series gives -1 for what is not there, so a negative result means the mean is left out
    // rather than shown as 0.
    QVERIFY(Series(metrics.body, "orvel_controller_answer_mean_seconds" + missing) < 0); // never answered

    // Prometheus' own linter on the scrape the running gateway gave.
    QProcess promtool;
    // Complaints may come on either channel; merged, one readAll gets them all.
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(QStandardPaths::findExecutable("promtool"), {"check", "metrics"});
    QVERIFY2(promtool.waitForStarted(10000), "promtool: bash tools/setup-deps.sh installs package prometheus");
    promtool.write(metrics.body);
    // promtool reads its input to the end, so without this close it would wait on and never
    // finish.
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(30000));
    const QByteArray lint = promtool.readAll();
    // Any output counts as a failure, even with exit code 0.
    QVERIFY2(promtool.exitCode() == 0 && lint.isEmpty(), lint.constData());

    const Got statusJson = Fetch(port, "/status.json");
    QCOMPARE(statusJson.status, 200);
    const json status = json::parse(statusJson.body.toStdString());
    QCOMPARE(status["gateway"]["name"].get<std::string>(), std::string("hall2"));
    QVERIFY(!status["gateway"]["version"].get<std::string>().empty());
    const nlohmann::json& controllers = status["buses"][0]["controllers"];
    // The silent controller is listed as well, and the list follows the order of the
    // configuration: index 1 is the hostile name.
    QCOMPARE(controllers.size(), size_t(3));
    QCOMPARE(controllers[1]["name"].get<std::string>(), kHostile.toStdString());
    QCOMPARE(controllers[0]["pv"].get<double>(), 182.4);

    // Home Assistant's view of it: the SV outside the number's range shown by a sensor beside it,
    // the readings' attributes and precision, and the status page as each device's address.
    std::map<std::string, json> configs;
    // This subscribes long after the gateway started, so it relies on the configs being retained
    // by the broker.
    TestSubscriber discovery(broker.Port(), "homeassistant/#");
    QVERIFY(QTest::qWaitFor(
        [&] {
            // For a topic that comes more than once, the last config in the list replaces the
            // earlier ones.
            for (const MqttMessage& m : discovery.Messages())
                if (!m.payload.empty())
                    configs[m.topic] = json::parse(m.payload);
            // Retained messages come in the broker's order, not the order they were published in.
            for (const char* topic : {"homeassistant/number/hall2/line1_01_sv/config",
                                      "homeassistant/binary_sensor/hall2/status/config",
                                      "homeassistant/sensor/hall2/line1_02_sv/config"})
                if (configs.count(topic) == 0)
                    return false;
            // A config for this sensor that lacks the precision does not end the wait. The count
            // comes first because operator[] would add an empty entry for a missing topic.
            return configs.count("homeassistant/sensor/hall2/line1_01_sv-reading/config") != 0 &&
                   configs["homeassistant/sensor/hall2/line1_01_sv-reading/config"].contains("suggested_display_precision");
        },
        20000));
    const json& number = configs["homeassistant/number/hall2/line1_01_sv/config"];
    QCOMPARE(number["max"].get<double>(), 150.0);
    const json& svSensor = configs["homeassistant/sensor/hall2/line1_01_sv-reading/config"];
    QCOMPARE(svSensor["state_topic"], number["state_topic"]);
    // Both entities read the same state topic, but Home Assistant needs a unique_id of its own for
    // each.
    QVERIFY(svSensor["unique_id"] != number["unique_id"]);
    // One decimal, as controller 1 is simulated with.
    QCOMPARE(svSensor["suggested_display_precision"].get<int>(), 1);
    QCOMPARE(svSensor["json_attributes_topic"], svSensor["state_topic"]);
    const std::string statusPage = "http://127.0.0.1:" + std::to_string(port) + "/";
    QCOMPARE(svSensor["device"]["configuration_url"].get<std::string>(), statusPage);
    QCOMPARE(svSensor["origin"]["name"].get<std::string>(), std::string("orvel-gateway"));
    const json& own = configs["homeassistant/binary_sensor/hall2/status/config"];
    // The version announced over MQTT must be the one served over HTTP.
    QCOMPARE(own["device"]["sw_version"], status["gateway"]["version"]);
    QCOMPARE(own["device"]["configuration_url"].get<std::string>(), statusPage);
    QVERIFY(configs["homeassistant/sensor/hall2/line1_02_sv/config"]["unique_id"].get<std::string>().ends_with(":sv"));

    const Got page = Fetch(port, "/");
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
    // This covers the whole page, so it must not hold a script element of its own either.
    QVERIFY(!page.body.contains("<script"));

    // A reload to a port someone holds fails whole: the old listener keeps serving.
    QTcpServer holder;
    // No port is given, so the system picks a free one; holder keeps it taken until the test ends.
    QVERIFY(holder.listen(QHostAddress::LocalHost));
    WriteFile(dir, "hall2.toml", head + http(holder.serverPort()) + bus);
    // The file has to be written before the signal, or the gateway could read the old text again.
    kill(static_cast<pid_t>(gateway->processId()), SIGHUP);
    QString told;
    QVERIFY2(WaitForError(*gateway, "configuration not reloaded", &told), qPrintable(told));
    QVERIFY2(told.contains("HTTP"), qPrintable(told));
    QCOMPARE(Fetch(port, "/metrics").status, 200);

    // A reload to a free port moves it there.
    WriteFile(dir, "hall2.toml", head + http(port2) + bus);
    kill(static_cast<pid_t>(gateway->processId()), SIGHUP);
    // The text waited for is not part of "configuration not reloaded", so the earlier failure
    // can't satisfy it.
    QVERIFY2(WaitForError(*gateway, "configuration reloaded", &told), qPrintable(told));
    QVERIFY2(told.contains(QStringLiteral("http.listen \"127.0.0.1:%1\" -> \"127.0.0.1:%2\"").arg(port).arg(port2)),
             qPrintable(told));
    QCOMPARE(Fetch(port2, "/status.json").status, 200);
    QCOMPARE(Fetch(port, "/metrics").status, 0); // nobody there now
    // The bus kept polling across it: the same controllers, counts going on.
    const Got after = Fetch(port2, "/metrics");
    // Counters begun anew would fall below the first scrape, which already had more than 5
    // answers.
    QVERIFY(Series(after.body, "orvel_controller_accepted_answers_total" + oven) >=
            Series(metrics.body, "orvel_controller_accepted_answers_total" + oven));

    // Discovery turned off: what it published is cleared, the readings go on.
    WriteFile(dir, "hall2.toml", head + "[homeassistant]\ndiscovery = false\n" + http(port2) + bus);
    kill(static_cast<pid_t>(gateway->processId()), SIGHUP);
    QString off;
    QVERIFY2(WaitForError(*gateway, "reload: homeassistant.discovery", &off), qPrintable(off));
    for (const char* topic : {"homeassistant/binary_sensor/hall2/status/config", "homeassistant/sensor/hall2/line1_01_pv/config",
                              "homeassistant/number/hall2/line1_01_sv/config",
                              "homeassistant/sensor/hall2/line1_01_sv-reading/config",
                              "homeassistant/sensor/hall2/line1_02_sv/config"})
        QVERIFY2(discovery.WaitFor(TopicSays(topic, ""), kArrival), topic);
    // A new subscriber, opened after the configs were cleared, must still get the PV.
    TestSubscriber readings(broker.Port(), "orvelseries/hall2/line1/01/pv");
    QVERIFY(readings.WaitFor(Topic("orvelseries/hall2/line1/01/pv"), kArrival));

    gateway->terminate();
    QVERIFY(gateway->waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestGatewayStatus)
#include "tst_gateway_status.moc"
