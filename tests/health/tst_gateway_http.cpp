// SPDX-License-Identifier: GPL-3.0-or-later
// The gateway's HTTP side from the outside: /metrics judged by Prometheus' promtool, the status
// page and its JSON read back, the listener through real sockets (Qt's HTTP client and bare ones
// for what no client sends), and the page loaded by a headless Chromium.
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "http_listener.h"
#include "metrics_text.h"
#include "status_page.h"
#include "status_site.h"

using namespace std::chrono_literals;
using Clock = AnswerWindow::Clock;

namespace {

// The fixed "now" given to the page, the JSON and the request handler, so ages come out as exact
// figures. A start 3725 s earlier reads as an uptime of 3725, and an answer 3 s earlier as
// timestamp 1767225597.
const auto kWall = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); // 2026-01-01
// Serves as a controller's name in the fixture. The page tests look for it escaped, while the JSON
// test wants it back unchanged.
const QString kHostile = QStringLiteral("<script>alert(1)</script>");

// Two buses as their threads would count them: answers good and bad, writes, a line lost, and
// names that HTML and the metrics' quotes must both survive.
HealthView Fixture() {
    // Everything is counted and reported at this one steady-clock instant, so no answer can age
    // out of a window before the report is taken. Wall times are passed separately, relative to
    // kWall.
    const Clock::time_point t0 = Clock::now();
    BusFigures line1("line1", "/dev/serial/by-id/usb-FTDI_<b>-port0", t0);
    line1.Line(LineState::Open);
    ControllerFigures& oven = line1.Add(3, "Oven 3", "°C");
    ControllerFigures& hostile = line1.Add(4, kHostile.toStdString(), "°C");
    ControllerFigures& quoted = line1.Add(5, "Kiln \"east\" & 'west'", "K");
    // Twenty equal answers make the 95th percentile exactly 40 ms, which the metrics must show as
    // 0.04 s and the JSON as 40.0 ms.
    for (int i = 0; i < 20; ++i)
        line1.Accepted(oven, t0, kWall - 3s, 40ms);
    // The first argument tells the two values apart: false sets the process value, true the set
    // value. 1824 at one decimal reads 182.4, and 1850 reads 185.0.
    oven.Reading(false, 1824, 1);
    oven.Reading(true, 1850, 1);
    oven.Availability(true);
    oven.WriteDone();
    // This rejection and the missing answer below are line1's two errors. With 20 good answers
    // from the oven and one from the quoted kiln they make 23 transactions; the write results add
    // nothing to that sum. This controller never gets an accepted answer, so it must show no
    // answer time and no last-seen time.
    line1.Rejected(hostile, t0, "block check <41>, computed 40");
    line1.Unanswered(hostile, t0);
    hostile.Availability(false);
    hostile.WriteRefused("answered <b>185.0</b>");
    line1.Accepted(quoted, t0, kWall - 1s, 12ms);
    // A negative value smaller than one: -5 at two decimals must come out as -0.05, sign kept.
    quoted.Reading(false, -5, 2);
    quoted.Availability(true);

    BusFigures line2("line2", "/dev/ttyUSB1", t0);
    line2.Line(LineState::Open);
    // Losing a line that was open counts one loss. The tests expect this bus as "lost" in the
    // JSON, with line_open 0 and losses 1 in the metrics.
    line2.Line(LineState::Lost);
    ControllerFigures& silent = line2.Add(7, "Controller 07", "°C");
    // A request that never went out has a count of its own, so this controller shows 1 unsent and
    // has no process value at all.
    line2.NotSent(silent, t0);

    auto gateway = std::make_shared<GatewayReport>();
    gateway->name = "hall2";
    gateway->version = "1.0.0.1";
    gateway->started = kWall - 3725s;
    gateway->brokerConnected = true;
    gateway->queuedMessages = 3;
    gateway->replacedMessages = 12;
    gateway->modbusClients = 2;
    gateway->refusedCommands = 1;
    HealthView view;
    view.gateway = gateway;
    // The reports are made here and held by shared pointers, so the view can be returned although
    // line1 and line2 end with this function.
    view.buses.push_back(std::make_shared<const BusReport>(line1.Report(t0)));
    view.buses.push_back(std::make_shared<const BusReport>(line2.Report(t0)));
    return view;
}

// The status stays -1 unless promtool ran to a normal exit, so a tool that is missing, does not
// start, hangs or crashes cannot pass for a good result.
struct Promtool {
    int status = -1;
    QString output;
};

// Pipes the text into "promtool check metrics" and returns its exit code with all it printed. When
// the tool is missing, output carries the hint on installing it, which the calling test then
// prints as its failure message.
Promtool CheckMetrics(const std::string& text) {
    Promtool result;
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty()) {
        result.output = QStringLiteral("promtool not found: bash tools/setup-deps.sh installs package prometheus");
        return result;
    }
    QProcess p;
    // With both channels merged, complaints written to standard error land in output too, which
    // the caller requires to be empty.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!p.waitForStarted(10000))
        return result;
    p.write(text.data(), static_cast<qint64>(text.size()));
    // promtool reads its input to the end. Without closing the channel it would keep waiting, and
    // the wait below would run into its 30 s limit.
    p.closeWriteChannel();
    if (!p.waitForFinished(30000))
        return result;
    // After a crash the exit code means nothing, so -1 stands in for it.
    result.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    result.output = QString::fromUtf8(p.readAll());
    return result;
}

// A listener serving the fixture through ServeStatus, which notes each path asked for.
class Site {
public:
    explicit Site(HealthView view) : m_view(std::move(view)) {}
    // Port 0 lets the system pick a free port, so tests can run side by side; Port() tells which
    // one it became. The handler captures this, so the Site has to stay where it is while the
    // listener runs.
    bool Start(const HttpLimits& limits, std::string* error) {
        return m_listener.Start("127.0.0.1", 0, limits,
                                [this](std::string_view method, std::string_view path) {
                                    {
                                        // Requests are handled outside the test's thread, so the
                                        // list is written under the lock. The lock is released
                                        // before the answer is built: m_view does not change after
                                        // construction and can be read without it.
                                        const std::lock_guard lock(m_mutex);
                                        // Stores a std::string of its own, since a string_view
                                        // must not be kept beyond the text it points to.
                                        m_asked.emplace_back(path);
                                    }
                                    return ServeStatus(method, path, m_view, kWall);
                                },
                                error);
    }
    [[nodiscard]] int Port() const { return m_listener.Port(); }
    // The path must begin with its slash, as nothing is put between it and the port.
    [[nodiscard]] QUrl Url(const QString& path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(Port()).arg(path));
    }
    // Returns a copy made under the lock, so the caller can look through it while further requests
    // are being noted.
    [[nodiscard]] QStringList Asked() const {
        const std::lock_guard lock(m_mutex);
        QStringList out;
        for (const std::string& s : m_asked)
            out << QString::fromStdString(s);
        return out;
    }
    const HealthView& View() const { return m_view; }
    HttpListener& Listener() { return m_listener; }

private:
    HealthView m_view;
    // Mutable so that Asked(), which is const, can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_asked;
    HttpListener m_listener; // last: stopped before what its handler uses goes
};

// A connection that fails before any HTTP answer leaves status at 0, so a check for 200 fails on
// it as well. Answers such as 404 and 405 also set error, which is why the tests judge by status.
struct Got {
    bool finished = false;
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QMap<QByteArray, QByteArray> headers;
};

// Sends one request and waits for its end. Each call has a manager of its own, so no connection
// kept open by an earlier call is reused. The wait runs the event loop, which the reply needs to
// make progress.
Got Fetch(const QUrl& url, const QByteArray& verb = "GET") {
    QNetworkAccessManager manager;
    // Requests must go straight to the loopback address, whatever proxy the application or system
    // is set to use.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    request.setTransferTimeout(20000);
    // Declared after the manager and so destroyed before it. The manager is the reply's parent and
    // would otherwise delete it as well.
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, verb));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    Got got;
    // A reply that has already finished will not signal again, so isFinished() is asked before
    // waiting. The spy's wait outlasts nothing useful beyond the transfer timeout, which is the
    // same 20 s.
    got.finished = reply->isFinished() || done.wait(20000);
    got.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    got.body = reply->readAll();
    got.error = reply->error();
    // Names are lower-cased because HTTP header names ignore case. The tests can then look up
    // "content-type" however the server spelt it.
    for (const auto& [name, value] : reply->rawHeaderPairs())
        got.headers[name.toLower()] = value;
    return got;
}

// A bare TCP connection to the listener, for what no HTTP client sends.
class Raw {
public:
    // Connects to the loopback address and blocks until that succeeds or fails. After a failure
    // m_fd is -1 and Connected() is false, so callers can tell a refusal from a connection closed
    // later.
    explicit Raw(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Raw() {
        if (m_fd >= 0)
            close(m_fd);
    }
    // The object owns its descriptor. A copy would close the same number twice, and by then it
    // might belong to another connection.
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    [[nodiscard]] bool Connected() const { return m_fd >= 0; }
    // False when the peer closed before all was taken (as it may, refusing what it read).
    bool Send(const QByteArray& bytes) {
        qsizetype at = 0;
        while (at < bytes.size()) {
            // send may take just part of the bytes, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // would end the whole test process.
            const ssize_t n = send(m_fd, bytes.constData() + at, static_cast<size_t>(bytes.size() - at), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += n;
        }
        return true;
    }
    // Everything until the peer closes, or what came within deadline; closed tells which.
    QByteArray ReadUntilClosed(std::chrono::milliseconds deadline, bool* closed) {
        QByteArray got;
        *closed = false;
        QDeadlineTimer timer(deadline.count());
        while (!timer.hasExpired()) {
            pollfd p{m_fd, POLLIN, 0};
            // Waits no longer than what is left of the deadline, and at least 1 ms, as the time
            // may run out between the loop's check and this call. A poll that times out or is
            // interrupted goes back to the loop condition, which ends the wait.
            if (poll(&p, 1, static_cast<int>(std::max<qint64>(timer.remainingTime(), 1))) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result an error such as a reset. Both count
            // as closed, because a server that closes with unread input often causes a reset.
            if (n <= 0) {
                *closed = true;
                break;
            }
            got.append(buffer, n);
        }
        return got;
    }

private:
    int m_fd = -1;
};

// A text node as a browser writes its DOM back: only & < and > escaped.
QString DomText(const std::string& text) {
    // The ampersand has to go first: replaced last, it would turn an already written "&lt;" into
    // "&amp;lt;". Quotes stay as they are, unlike in the page's source, where they are written as
    // &quot; and &#39;.
    return QString::fromStdString(text).replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
}

// Empty when no chromium is on the search path, which the caller checks before starting it.
QString Chromium() { return QStandardPaths::findExecutable(QStringLiteral("chromium")); }

// Chromium with what keeps it from reaching out or keeping state, in a profile of its own.
QStringList ChromiumArgs(const QTemporaryDir& profile) {
    // Both browser runs of a test pass the same profile directory, so one must have ended before
    // the next starts: Chromium does not share a profile between running instances.
    QStringList args{QStringLiteral("--headless"),
                     QStringLiteral("--disable-gpu"),
                     QStringLiteral("--no-first-run"),
                     QStringLiteral("--disable-background-networking"),
                     QStringLiteral("--disable-component-update"),
                     QStringLiteral("--disable-sync"),
                     QStringLiteral("--user-data-dir=") + profile.path()};
    if (geteuid() == 0)
        args << QStringLiteral("--no-sandbox"); // its sandbox refuses to run as root
    return args;
}

} // namespace

// Each test builds its own fixture and, where it needs one, its own listener, so the order of the
// tests does not matter. The first ones call the text and routing functions directly; those from
// servesRealClient on go through sockets. A missing promtool, prometheus or chromium fails its
// test rather than skipping it.
class TestHttpStatus : public QObject {
    Q_OBJECT

private slots:
    void labelValue_data();
    void labelValue();
    void metricsPassPromtool();
    void metricsSeries_data();
    void metricsSeries();
    void pageEscapesNames_data();
    void pageEscapesNames();
    void json();
    void routes_data();
    void routes();
    void servesRealClient();
    void hostileClients();
    void portTaken();
    void scrapedByPrometheus();
    void seenInChromium();
};

void TestHttpStatus::labelValue_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("written");
    QTest::newRow("plain") << "line1" << "line1";
    QTest::newRow("quote") << "a\"b" << "a\\\"b";
    QTest::newRow("backslash") << "a\\b" << "a\\\\b";
    QTest::newRow("line feed") << "a\nb" << "a\\nb";
    QTest::newRow("UTF-8 as it is") << "Ofen °C" << "Ofen °C";
    // Three characters in, six out: backslash, quote and line feed each become a pair. Escaping
    // them in separate passes with the backslash last would double the backslashes just added and
    // fail here.
    QTest::newRow("all together") << "\\\"\n" << "\\\\\\\"\\n";
}

void TestHttpStatus::labelValue() {
    QFETCH(QString, value);
    QFETCH(QString, written);
    QCOMPARE(QString::fromStdString(LabelValue(value.toStdString())), written);
}

// Prometheus' own linter takes the whole exposition, a gateway name its escapes must carry
// included, and every series has only the bounded labels.
void TestHttpStatus::metricsPassPromtool() {
    HealthView view = Fixture();
    auto gateway = std::make_shared<GatewayReport>(*view.gateway);
    // The name holds the three characters a label value must escape. The bare line feed would
    // split a sample over two lines, and the bare quote would end the value early.
    gateway->name = "hall \"2\" \\ east\nwing";
    view.gateway = gateway;
    const std::string text = MetricsText(view);
    const Promtool checked = CheckMetrics(text);
    // Exit code 0 is not enough: any remark from the linter fails the test too.
    QVERIFY2(checked.status == 0 && checked.output.isEmpty(), qPrintable(checked.output));

    // Captures a name that follows "{" or "," and stands before an equals sign and quote. From
    // {gateway="hall2",bus="line1"} it takes gateway and bus.
    const QRegularExpression labelName(QStringLiteral(R"((?:\{|,)([a-z_]+)=")"));
    int samples = 0;
    for (const QString& line : QString::fromStdString(text).split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith('#'))
            continue;
        ++samples;
        QVERIFY2(line.startsWith(QStringLiteral("orvel_")), qPrintable(line));
        for (auto m = labelName.globalMatch(line); m.hasNext();) {
            const QString name = m.next().captured(1);
            // Names, reasons and other free text must not become labels: each new value would
            // start another time series in Prometheus. Controllers are told apart by address.
            QVERIFY2(name == "gateway" || name == "bus" || name == "address", qPrintable(line));
        }
    }
    // Without this, an empty exposition would pass, since the loop would have nothing to check.
    QVERIFY(samples > 0);
}

void TestHttpStatus::metricsSeries_data() {
    QTest::addColumn<QString>("series");
    QTest::addColumn<QString>("value"); // empty: no sample at all
    // The address label is written with two digits, so controller 3 is "03".
    const QString oven = QStringLiteral("{gateway=\"hall2\",bus=\"line1\",address=\"03\"}");
    const QString hostile = QStringLiteral("{gateway=\"hall2\",bus=\"line1\",address=\"04\"}");
    const QString silent = QStringLiteral("{gateway=\"hall2\",bus=\"line2\",address=\"07\"}");
    QTest::newRow("answer time in seconds") << "orvel_controller_answer_last_seconds" + oven << "0.04";
    QTest::newRow("p95 of a steady controller") << "orvel_controller_answer_p95_seconds" + oven << "0.04";
    // A controller without an accepted answer has no sample here at all. A 0 would read as an
    // instant answer.
    QTest::newRow("no answer time before an answer") << "orvel_controller_answer_mean_seconds" + hostile << "";
    QTest::newRow("PV at its decimals") << "orvel_controller_process_value" + oven << "182.4";
    QTest::newRow("no PV before one") << "orvel_controller_process_value" + silent << "";
    QTest::newRow("rejected") << "orvel_controller_rejected_answers_total" + hostile << "1";
    QTest::newRow("not sent") << "orvel_controller_unsent_requests_total" + silent << "1";
    QTest::newRow("offline") << "orvel_controller_online" + hostile << "0";
    QTest::newRow("last seen") << "orvel_controller_last_seen_timestamp_seconds" + oven << "1767225597";
    QTest::newRow("write refused") << "orvel_controller_writes_refused_total" + hostile << "1";
    QTest::newRow("line lost") << "orvel_bus_line_open{gateway=\"hall2\",bus=\"line2\"}" << "0";
    QTest::newRow("losses") << "orvel_bus_line_losses_total{gateway=\"hall2\",bus=\"line2\"}" << "1";
    // 20 accepted answers from the oven, one rejected and one unanswered request for the hostile
    // name, and one accepted for the quoted kiln: 23, of which the next row's 2 are errors.
    QTest::newRow("bus transactions") << "orvel_bus_transactions_total{gateway=\"hall2\",bus=\"line1\"}" << "23";
    QTest::newRow("bus errors") << "orvel_bus_transaction_errors_total{gateway=\"hall2\",bus=\"line1\"}" << "2";
    QTest::newRow("start time") << "orvel_gateway_start_time_seconds{gateway=\"hall2\"}" << "1767221875";
    QTest::newRow("broker") << "orvel_gateway_broker_connected{gateway=\"hall2\"}" << "1";
    QTest::newRow("replaced") << "orvel_gateway_replaced_messages_total{gateway=\"hall2\"}" << "12";
}

void TestHttpStatus::metricsSeries() {
    QFETCH(QString, series);
    QFETCH(QString, value);
    const QStringList lines = QString::fromStdString(MetricsText(Fixture())).split('\n');
    // The anchor leaves out HELP and TYPE lines, and the trailing space makes the whole series
    // match, not a longer one that begins alike. The braces and quotes need escaping because they
    // go into a regular expression.
    const QStringList found = lines.filter(QRegularExpression("^" + QRegularExpression::escape(series + " ")));
    if (value.isEmpty()) {
        QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
    } else {
        // A series written twice is as wrong as one left out, so exactly one line may match.
        QCOMPARE(found.size(), 1);
        QCOMPARE(found[0], series + " " + value);
    }
}

void TestHttpStatus::pageEscapesNames_data() {
    QTest::addColumn<QString>("raw");     // as configured or reported
    QTest::addColumn<QString>("written"); // as the page must carry it
    QTest::newRow("controller named <script>") << kHostile << "&lt;script&gt;alert(1)&lt;/script&gt;";
    QTest::newRow("quotes and ampersand") << "Kiln \"east\" & 'west'" << "Kiln &quot;east&quot; &amp; &#39;west&#39;";
    QTest::newRow("device") << "usb-FTDI_<b>-port0" << "usb-FTDI_&lt;b&gt;-port0";
    QTest::newRow("rejection reason") << "block check <41>" << "block check &lt;41&gt;";
    QTest::newRow("write result") << "answered <b>185.0</b>" << "answered &lt;b&gt;185.0&lt;/b&gt;";
}

void TestHttpStatus::pageEscapesNames() {
    QFETCH(QString, raw);
    QFETCH(QString, written);
    // The escaped form has to be there and the raw form nowhere. A single place that forgets to
    // escape fails the row, even if the same text is escaped elsewhere on the page.
    const QString page = QString::fromStdString(StatusHtml(Fixture(), kWall));
    QVERIFY2(page.contains(written), qPrintable(page));
    QVERIFY(!page.contains(raw));
    // The page's own markup: one style sheet of its own, no script anywhere.
    QVERIFY(!page.contains(QStringLiteral("<script"), Qt::CaseInsensitive));
}

void TestHttpStatus::json() {
    const nlohmann::json status = nlohmann::json::parse(StatusJson(Fixture(), kWall));
    QCOMPARE(status["gateway"]["name"].get<std::string>(), std::string("hall2"));
    QCOMPARE(status["gateway"]["uptime_s"].get<int>(), 3725);
    QCOMPARE(status["buses"].size(), size_t(2));
    const nlohmann::json& line1 = status["buses"][0];
    QCOMPARE(line1["line"].get<std::string>(), std::string("open"));
    QCOMPARE(line1["controllers"].size(), size_t(3));
    const nlohmann::json& oven = line1["controllers"][0];
    QCOMPARE(oven["pv"].get<double>(), 182.4);
    QCOMPARE(oven["sv"].get<double>(), 185.0);
    QCOMPARE(oven["online"].get<bool>(), true);
    QCOMPARE(oven["answer_ms"]["p95"].get<double>(), 40.0);
    QCOMPARE(oven["writes"]["last"].get<std::string>(), std::string("done"));
    const nlohmann::json& hostile = line1["controllers"][1];
    QCOMPARE(hostile["name"].get<std::string>(), kHostile.toStdString());
    // These keys must be present and hold null, not be left out. Reading a missing key through a
    // const json reference is not allowed by the library.
    QVERIFY(hostile["pv"].is_null());
    QVERIFY(hostile["answer_ms"]["last"].is_null());
    QVERIFY(hostile["last_seen"].is_null());
    QCOMPARE(hostile["last_rejection"].get<std::string>(), std::string("block check <41>, computed 40"));
    QCOMPARE(line1["controllers"][2]["pv"].get<double>(), -0.05);
    QCOMPARE(status["buses"][1]["line"].get<std::string>(), std::string("lost"));
    QCOMPARE(status["buses"][1]["controllers"][0]["not_sent"].get<int>(), 1);
}

void TestHttpStatus::routes_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("type");
    QTest::newRow("page") << "GET" << "/" << 200 << "text/html; charset=utf-8";
    QTest::newRow("style") << "GET" << "/status.css" << 200 << "text/css; charset=utf-8";
    QTest::newRow("json") << "GET" << "/status.json" << 200 << "application/json";
    QTest::newRow("metrics") << "GET" << "/metrics" << 200 << "text/plain; version=0.0.4; charset=utf-8";
    // ServeStatus gives HEAD the same status, type and non-empty body as GET. The body is dropped
    // on the way to the client, which servesRealClient checks.
    QTest::newRow("head") << "HEAD" << "/metrics" << 200 << "text/plain; version=0.0.4; charset=utf-8";
    QTest::newRow("nothing there") << "GET" << "/admin" << 404 << "text/plain; charset=utf-8";
    QTest::newRow("a path that only starts right") << "GET" << "/metricsx" << 404 << "text/plain; charset=utf-8";
    QTest::newRow("read-only") << "POST" << "/" << 405 << "text/plain; charset=utf-8";
    QTest::newRow("no writes of any kind") << "PUT" << "/metrics" << 405 << "text/plain; charset=utf-8";
}

void TestHttpStatus::routes() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, type);
    const HttpResponse r = ServeStatus(method.toStdString(), path.toStdString(), Fixture(), kWall);
    QCOMPARE(r.status, status);
    QString contentType;
    // A response without the header leaves contentType empty and fails the comparison below.
    for (const auto& [name, value] : r.headers)
        if (name == "Content-Type")
            contentType = QString::fromStdString(value);
    QCOMPARE(contentType, type);
    QVERIFY(!r.body.empty());
}

void TestHttpStatus::servesRealClient() {
    Site site(Fixture());
    std::string error;
    QVERIFY2(site.Start({}, &error), error.c_str());
    QVERIFY(site.Port() > 0);

    const Got metrics = Fetch(site.Url("/metrics"));
    QVERIFY(metrics.finished);
    QCOMPARE(metrics.status, 200);
    // The text can be compared byte for byte because the view is fixed and MetricsText takes no
    // time of its own.
    QCOMPARE(metrics.body.toStdString(), MetricsText(site.View()));
    QCOMPARE(metrics.headers["content-type"], QByteArray("text/plain; version=0.0.4; charset=utf-8"));

    // The query part must not get in the way of routing: the handler is given "/" alone, as the
    // list of paths asked for shows further down.
    const Got page = Fetch(site.Url("/?refresh=1"));
    QCOMPARE(page.status, 200);
    QVERIFY(page.headers["content-security-policy"].startsWith("default-src 'none'"));
    QVERIFY(page.body.contains("&lt;script&gt;"));

    const Got head = Fetch(site.Url("/status.json"), "HEAD");
    QCOMPARE(head.status, 200);
    QVERIFY(head.body.isEmpty());
    const Got post = Fetch(site.Url("/"), "POST");
    QCOMPARE(post.status, 405);
    QCOMPARE(Fetch(site.Url("/nowhere")).status, 404);
    // One entry per fetch, in order. The second "/" is the POST, so refused methods reach the
    // handler too and are turned down there.
    QCOMPARE(site.Asked(), (QStringList{"/metrics", "/", "/status.json", "/", "/nowhere"}));

    site.Listener().Stop();
    QVERIFY(!site.Listener().Running());
    const Got after = Fetch(QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(site.Port() == 0 ? 1 : 0)));
    QVERIFY(after.status != 200);
}

// What a hostile client sends is refused by the library's limits, and the listener answers the
// next honest request as before.
void TestHttpStatus::hostileClients() {
    Site site(Fixture());
    HttpLimits limits;
    // Small limits keep the test quick: four connections fill the address's share, and a stalled
    // request is dropped after about a second.
    limits.perAddress = 4;
    limits.timeoutS = 1;
    std::string error;
    QVERIFY2(site.Start(limits, &error), error.c_str());
    bool closed = false;

    {
        Raw big(site.Port());
        QVERIFY(big.Connected());
        QByteArray request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        const QByteArray header = "X-Filler: " + QByteArray(1000, 'a') + "\r\n";
        // 1024 headers of 1012 bytes each come to 1,036,288 bytes, about a megabyte.
        for (int i = 0; i < 1024; ++i)
            request += header;
        big.Send(request + "\r\n"); // may stop early: the server closes once its limit is past
        const QByteArray answer = big.ReadUntilClosed(10s, &closed);
        QVERIFY2(closed, "a megabyte of headers left the connection open");
        // An empty answer is accepted as well: closing with input still unread can reset the
        // connection, and the reset may discard the refusal before it is read.
        QVERIFY2(answer.isEmpty() || answer.startsWith("HTTP/1.1 431") || answer.startsWith("HTTP/1.1 413"),
                 answer.left(200).constData());
    }
    {
        Raw garbage(site.Port());
        QVERIFY(garbage.Send(QByteArray("\x01\xff garbage \x7f\r\n\r\n", 16)));
        const QByteArray answer = garbage.ReadUntilClosed(10s, &closed);
        QVERIFY(closed);
        QVERIFY2(answer.isEmpty() || answer.startsWith("HTTP/1.1 400"), answer.left(200).constData());
    }
    {
        // Slowloris: half a request, then nothing; closed after the idle time.
        Raw slow(site.Port());
        QVERIFY(slow.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-A"));
        // What the listener says before closing is left open; the close itself is what counts. The
        // 15 s deadline is far above the 1 s limit, so a slow machine does not fail the test.
        slow.ReadUntilClosed(15s, &closed);
        QVERIFY2(closed, "a half-sent request kept its connection past the timeout");
    }
    {
        // One address holding every connection it may: the next is closed at once, unserved.
        std::vector<std::unique_ptr<Raw>> held;
        // Each request lacks the blank line that ends its headers, so the listener keeps waiting
        // and the connection stays taken. Pointers are stored because Raw can be neither copied
        // nor moved.
        for (unsigned i = 0; i < limits.perAddress; ++i) {
            held.push_back(std::make_unique<Raw>(site.Port()));
            QVERIFY(held.back()->Connected());
            QVERIFY(held.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
        }
        Raw extra(site.Port());
        // This request is complete and would be answered if the connection were let in, so an
        // empty answer shows it was turned away. The result of Send is ignored because the
        // listener may have closed already.
        extra.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        const QByteArray answer = extra.ReadUntilClosed(10s, &closed);
        QVERIFY(closed);
        QVERIFY2(answer.isEmpty(), answer.left(200).constData());
    }
    // The held connections count against the address until the listener has seen them close,
    // which it may do a moment after the sockets went: the honest client is let in by then.
    Got honest;
    const QDeadlineTimer letIn(10s);
    do
        honest = Fetch(site.Url("/metrics"));
    while (honest.status != 200 && !letIn.hasExpired());
    QCOMPARE(honest.status, 200);
    QCOMPARE(honest.body.toStdString(), MetricsText(site.View()));
}

void TestHttpStatus::portTaken() {
    Site first(Fixture());
    std::string error;
    QVERIFY2(first.Start({}, &error), error.c_str());
    HttpListener second;
    QVERIFY(!second.Start("127.0.0.1", first.Port(), {}, [](std::string_view, std::string_view) { return HttpResponse{}; },
                          &error));
    QVERIFY2(QString::fromStdString(error).contains("Address already in use"), error.c_str());
    QVERIFY(!second.Running());
    // The .invalid ending is reserved and never resolves, so this fails at the name lookup. It
    // also starts a listener whose first start failed.
    QVERIFY(!second.Start("no-such-host.invalid", 0, {}, [](std::string_view, std::string_view) { return HttpResponse{}; },
                          &error));
    QVERIFY2(QString::fromStdString(error).contains("cannot be resolved"), error.c_str());
    // The failed attempt on its port must leave the first listener serving.
    QCOMPARE(Fetch(first.Url("/status.json")).status, 200);
}

// Prometheus itself scraping the listener: the target up, and a series read back through its API.
void TestHttpStatus::scrapedByPrometheus() {
    const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    QVERIFY2(!prometheus.isEmpty(), "prometheus not found: bash tools/setup-deps.sh installs it");
    Site site(Fixture());
    std::string error;
    QVERIFY2(site.Start({}, &error), error.c_str());
    // Declared before the server process, so the process is gone before the directory with its
    // configuration and data is removed.
    QTemporaryDir dir;
    QFile config(dir.filePath("prometheus.yml"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: orvel\n"
                                "    static_configs:\n      - targets: ['127.0.0.1:%1']\n")
                     .arg(site.Port())
                     .toUtf8());
    // Closing writes out what is still buffered; Prometheus must find the whole file when it
    // starts.
    config.close();
    int apiPort = 0;
    {
        // A port free a moment ago for its web API; taken by another in between, the start fails and says so.
        HttpListener probe;
        QVERIFY(probe.Start("127.0.0.1", 0, {}, [](std::string_view, std::string_view) { return HttpResponse{}; }, &error));
        apiPort = probe.Port();
    }
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(prometheus, {"--config.file=" + config.fileName(), "--storage.tsdb.path=" + dir.filePath("data"),
                              QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(apiPort)});
    QVERIFY2(server.waitForStarted(10000), qPrintable(server.errorString()));
    // Returns the first result's value as text, or an empty string while there is none. Until
    // Prometheus listens, the body is empty and parsing without exceptions yields a discarded
    // value. That is no object, so value() is not reached, which would throw on it. In an entry
    // such as [time, "1"], index 1 is the value.
    const auto query = [apiPort](const QString& expression) {
        QUrl url(QStringLiteral("http://127.0.0.1:%1/api/v1/query").arg(apiPort));
        url.setQuery("query=" + QString::fromUtf8(QUrl::toPercentEncoding(expression)));
        const Got got = Fetch(url);
        const nlohmann::json answer = nlohmann::json::parse(got.body.toStdString(), nullptr, false);
        if (!answer.is_object() || answer.value("status", "") != "success" || answer["data"]["result"].empty())
            return std::string();
        return answer["data"]["result"][0]["value"][1].get<std::string>();
    };
    // Once up is 1 a scrape has succeeded, so the queries after it need no wait of their own.
    QVERIFY2(QTest::qWaitFor([&] { return query("up{job=\"orvel\"}") == "1"; }, 60000),
             server.readAll().right(2000).constData());
    QCOMPARE(query("orvel_controller_accepted_answers_total{gateway=\"hall2\",bus=\"line1\",address=\"03\"}"),
             std::string("20"));
    QCOMPARE(query("orvel_controller_answer_p95_seconds{address=\"03\"}"), std::string("0.04"));
    QVERIFY(site.Asked().contains(QStringLiteral("/metrics")));
    // Asks for an orderly shutdown and waits for it, so nothing is still writing to the data
    // directory when it is removed.
    server.terminate();
    QVERIFY(server.waitForFinished(20000));
}

// The page in a real browser: every controller there, the hostile name as text and no element,
// its own style sheet loaded under its policy, and a screenshot of it beside the test.
void TestHttpStatus::seenInChromium() {
    const QString chromium = Chromium();
    QVERIFY2(!chromium.isEmpty(), "chromium not found: bash tools/setup-deps.sh installs it");
    Site site(Fixture());
    std::string error;
    QVERIFY2(site.Start({}, &error), error.c_str());
    QTemporaryDir profile;

    QProcess dump;
    dump.start(chromium, ChromiumArgs(profile) << QStringLiteral("--dump-dom") << site.Url("/").toString());
    // This blocks without running the event loop, so the page can load because the listener serves
    // from outside this thread.
    QVERIFY2(dump.waitForFinished(120000), "chromium did not finish within 2 minutes");
    const QString dom = QString::fromUtf8(dump.readAllStandardOutput());
    QVERIFY2(dump.exitCode() == 0, qPrintable(QString::fromUtf8(dump.readAllStandardError())));
    for (const auto& bus : site.View().buses)
        for (const ControllerReport& c : bus->controllers)
            QVERIFY2(dom.contains(DomText(c.name)), c.name.c_str());
    QVERIFY(dom.contains(QStringLiteral("&lt;script&gt;alert(1)&lt;/script&gt;")));
    QVERIFY2(!dom.contains(QStringLiteral("<script"), Qt::CaseInsensitive), qPrintable(dom));
    // The style sheet is requested when the browser accepts the page's link to it, so its path
    // among those asked for shows the content policy lets it through.
    QVERIFY2(site.Asked().contains(QStringLiteral("/status.css")), qPrintable(site.Asked().join(' ')));

    const QString shot = QStringLiteral(QT_TESTCASE_BUILDDIR "/status_page.png");
    // A picture left by an earlier run would otherwise pass the checks below even if no new one
    // was written.
    QFile::remove(shot);
    QProcess screenshot;
    screenshot.start(chromium, ChromiumArgs(profile) << QStringLiteral("--window-size=412,915")
                                                    << QStringLiteral("--screenshot=") + shot
                                                    << site.Url("/").toString());
    QVERIFY2(screenshot.waitForFinished(120000), "chromium did not finish within 2 minutes");
    QFile png(shot);
    QVERIFY2(png.open(QIODevice::ReadOnly), qPrintable(QString::fromUtf8(screenshot.readAllStandardError())));
    // The eight bytes are the PNG signature, so a file that is empty or of another kind fails.
    QVERIFY(png.read(8) == QByteArray("\x89PNG\r\n\x1a\n", 8));
    qInfo("status page as Chromium drew it: %s", qPrintable(shot));
}

// Gives the tests an application object with an event loop but no GUI, which sockets and child
// processes need. The moc file is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(TestHttpStatus)
#include "tst_gateway_http.moc"
