// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway's MQTT side as a plant sees it: gateways sharing a broker, each in its own
// namespace; what a client subscribing afresh finds retained (nothing stale, every discovery
// config one that Home Assistant takes); nothing read from the broker but its own commands and
// Home Assistant's status; RabbitMQ as a second broker.
#include <QtTest>

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "gateway_rig.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The keys Home Assistant documents for MQTT discovery: those of every entity, and each
// component's own. A key outside them is refused by Home Assistant's schema.
const std::set<std::string> kEntityKeys = {
    "availability", "availability_mode", "availability_template", "availability_topic", "default_entity_id", "device",
    "enabled_by_default", "encoding", "entity_category", "entity_picture", "icon", "json_attributes_template",
    "json_attributes_topic", "name", "object_id", "origin", "payload_available", "payload_not_available", "platform",
    "qos", "unique_id", "value_template"};
// DiscoveryFault finds a message's component here and takes a key if it is in kEntityKeys or in
// that component's own set. So expire_after passes on a sensor and is refused on a number. A
// component without an entry is refused outright, which means that a new kind of entity in the
// gateway needs its entry here first.
const std::map<std::string, std::set<std::string>> kComponentKeys = {
    {"sensor",
     {"device_class", "expire_after", "force_update", "last_reset_value_template", "options",
      "suggested_display_precision", "state_class", "state_topic", "unit_of_measurement"}},
    {"number",
     {"command_template", "command_topic", "device_class", "max", "min", "mode", "optimistic", "payload_reset", "retain",
      "state_topic", "step", "unit_of_measurement"}},
    {"binary_sensor",
     {"device_class", "expire_after", "force_update", "off_delay", "payload_off", "payload_on", "state_topic"}},
};
// The device block is an object inside the config, so its keys are held to this set of their own
// and not to the entity's: "model" is fine here and refused one level up.
const std::set<std::string> kDeviceKeys = {"configuration_url", "connections", "hw_version", "identifiers",
                                           "manufacturer", "model", "model_id", "name", "serial_number",
                                           "suggested_area", "sw_version", "via_device"};
// Keys of one entry in the availability list. The older flat form, availability_topic with its
// payloads, is covered by kEntityKeys.
const std::set<std::string> kAvailabilityKeys = {"payload_available", "payload_not_available", "topic",
                                                 "value_template"};

// Node and object ids may hold letters, digits, '_' and '-', and must not be empty:
// "line_01_answer-time" passes, "hall 2" fails on its blank.
bool IdText(const std::string& text) {
    // The cast matters because std::isalnum is undefined for a negative value other than EOF,
    // which a byte above 127, as in UTF-8 text, becomes where char is signed.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
}

// What Home Assistant would refuse in one retained discovery message; empty when it takes it.
std::string DiscoveryFault(const MqttMessage& m) {
    // DISCOVERY/COMPONENT/[NODE/]OBJECT/config
    const QStringList levels = QString::fromStdString(m.topic).split('/');
    // The discovery prefix is taken to be a single level.
    // "homeassistant/sensor/ranges/line_01_sv/config" splits into five levels, the same without
    // the node id into four; a prefix with a slash in it would shift every index used below.
    if (levels.size() < 4 || levels.size() > 5 || levels.last() != "config")
        return "not a discovery topic";
    const std::string component = levels[1].toStdString();
    // The iterator is kept, as the key check further down needs the same component's set.
    const auto own = kComponentKeys.find(component);
    if (own == kComponentKeys.end())
        return "a component the gateway does not use: " + component;
    // Runs over what lies between the component and "config": levels 2 and 3 of a topic with a
    // node id, level 2 alone of one without.
    for (int i = 2; i < levels.size() - 1; ++i) {
        if (!IdText(levels[i].toStdString()))
            return "node or object id '" + levels[i].toStdString() + "' has characters Home Assistant refuses";
    }
    // With exceptions switched off, text that does not parse gives a discarded value, which is no
    // object, so broken JSON and an empty payload both end at the next check and do not throw out
    // of the test.
    const json c = json::parse(m.payload, nullptr, false);
    if (!c.is_object())
        return "not a JSON object";
    for (const auto& [key, value] : c.items()) {
        if (kEntityKeys.count(key) == 0 && own->second.count(key) == 0)
            return "undocumented key " + key;
    }
    // The order of the three tests counts: c is const, and reading a missing key of a const json
    // is undefined, so contains comes first, then the type, then the text. A key that is there but
    // holds "" is treated as missing.
    const auto isString = [&c](const char* key) { return c.contains(key) && c[key].is_string() && !c[key].get<std::string>().empty(); };
    if (!isString("unique_id"))
        return "no unique_id";
    // A number exists to be set, so its command topic is what it cannot do without; a sensor or
    // binary sensor has nothing to show without a state topic.
    if (!isString(component == "number" ? "command_topic" : "state_topic"))
        return "its required topic is missing";
    if (!c.contains("device") || !c["device"].is_object() || !c["device"].contains("identifiers") ||
        c["device"]["identifiers"].empty())
        return "no device identifiers";
    for (const auto& [key, value] : c["device"].items()) {
        if (kDeviceKeys.count(key) == 0)
            return "undocumented device key " + key;
    }
    // Availability is optional. Where it is given, each entry must be an object naming a topic,
    // since the other keys only say how that topic is to be read.
    if (c.contains("availability")) {
        for (const json& a : c["availability"]) {
            if (!a.is_object() || !a.contains("topic"))
                return "an availability entry without a topic";
            for (const auto& [key, value] : a.items()) {
                if (kAvailabilityKeys.count(key) == 0)
                    return "undocumented availability key " + key;
            }
        }
    }
    if (c.contains("availability_mode") && c["availability_mode"] != "all" && c["availability_mode"] != "any" &&
        c["availability_mode"] != "latest")
        return "availability_mode must be all, any or latest";
    // The type is tested before the value is read. 120 passes; 0, -1 and 60.0 do not, the last
    // because JSON with a decimal point is parsed as a floating-point number even when it is
    // whole.
    if (c.contains("expire_after") && !(c["expire_after"].is_number_integer() && c["expire_after"].get<int>() > 0))
        return "expire_after must be a positive whole number of seconds";
    if (c.contains("state_class") && c["state_class"] != "measurement" && c["state_class"] != "total" &&
        c["state_class"] != "total_increasing")
        return "unknown state_class";
    // A sensor may be diagnostic, never config (that is for entities that set something).
    if (c.contains("entity_category") && c["entity_category"] != "diagnostic" &&
        !(c["entity_category"] == "config" && component != "sensor" && component != "binary_sensor"))
        return "entity_category must be diagnostic (or config on an entity that takes commands)";
    // value() gives "" for a missing key, so a sensor without a device class passes by, while one
    // of the duration class without a unit is looked up as "" and refused. The gateway's answer
    // time, in "ms", is the case in use.
    if (component == "sensor" && c.value("device_class", "") == "duration") {
        static const std::set<std::string> kDurationUnits = {"d", "h", "min", "s", "ms", "µs"};
        if (kDurationUnits.count(c.value("unit_of_measurement", "")) == 0)
            return "the duration class with the unit '" + c.value("unit_of_measurement", "") + "'";
    }
    // Narrower than Home Assistant itself, which knows many more classes: the gateway's binary
    // sensors tell of connections, so another class would be a mistake of the gateway's.
    if (component == "binary_sensor" && c.contains("device_class") && c["device_class"] != "connectivity")
        return "a binary sensor class the gateway does not use";
    // Not tied to a component, so it covers the readings as well as the number that sets the SV. A
    // missing unit reads as "" and is refused too.
    if (c.contains("device_class") && c["device_class"] == "temperature") {
        const std::string unit = c.value("unit_of_measurement", "");
        if (unit != "°C" && unit != "°F" && unit != "K")
            return "the temperature class with the unit '" + unit + "'";
    }
    if (component == "number") {
        if (!c["min"].is_number() || !c["max"].is_number() || !c["step"].is_number())
            return "min, max and step must be numbers";
        // Equal bounds are refused as well, as they would leave nothing to set. A gateway that
        // clipped 1000 to 2000 down to a controller's 999.9 at both ends would be caught here.
        if (!(c["min"].get<double>() < c["max"].get<double>()))
            return "min must be below max";
        // A step of exactly 0.001, that of a controller with three decimals, still passes.
        if (c["step"].get<double>() < 0.001)
            return "step below 0.001";
        if (c.contains("mode") && c["mode"] != "auto" && c["mode"] != "box" && c["mode"] != "slider")
            return "mode must be auto, box or slider";
    }
    // An empty text means accepted. The checks return at the first fault, so a config that is put
    // right may show another one at the next run.
    return {};
}

// What a newcomer to the broker is given: the retained messages of its subscriptions. A message
// published after the subscription comes after all of them, so once the marker is back every
// retained message has been seen.
std::map<std::string, std::string> Retained(int port, const std::vector<std::string>& filters, bool* complete) {
    // The marker is subscribed to along with the caller's filters, so one wait covers them all. It
    // is published without the retain flag: kept on the broker, it would reach the next newcomer
    // at once and end its wait too early.
    std::vector<std::string> topics = filters;
    const std::string marker = "orvel-test/marker";
    topics.push_back(marker);
    TestSubscriber newcomer(port, topics);
    *complete = newcomer.IsConnected() && PublishOnce(port, marker, "end", false) &&
                newcomer.WaitFor(Topic(marker), kArrival);
    // A broker sets the retain flag on what it hands over because of a new subscription, not on
    // what is published while the subscription stands, so live readings and the marker drop out
    // here. If complete is false the map may lack entries, which is why callers test it before
    // drawing anything from an absence.
    std::map<std::string, std::string> retained;
    for (const MqttMessage& m : newcomer.Messages()) {
        if (m.retain)
            retained[m.topic] = m.payload;
    }
    return retained;
}

// Every discovery config among retained, checked; the faults, one per line.
QString DiscoveryFaults(const std::map<std::string, std::string>& retained, const std::string& discoveryPrefix) {
    // An empty result also comes from a map without any discovery topic, so the callers check
    // separately that the configs they count on are there.
    QString faults;
    // Shared by all topics of the call, because a unique_id must be unique across the whole broker
    // and not just within one gateway or component.
    std::set<std::string> uniqueIds;
    for (const auto& [topic, payload] : retained) {
        // The slash keeps a prefix from matching a longer name, such as "homeassistant2/...". An
        // empty payload is a removed entity and has nothing to check.
        if (topic.rfind(discoveryPrefix + "/", 0) != 0 || payload.empty())
            continue;
        std::string fault = DiscoveryFault({topic, payload, true, 1});
        // Parsing again cannot throw: an empty fault means that the payload is an object with a
        // unique_id that is a string. The map is ordered by topic, so of two entities with one id
        // the later topic is named.
        if (fault.empty() && !uniqueIds.insert(json::parse(payload)["unique_id"].get<std::string>()).second)
            fault = "a unique_id that another entity has too";
        if (!fault.empty())
            faults += QString::fromStdString(topic + ": " + fault + "\n");
    }
    return faults;
}

// A match for TestSubscriber::WaitFor among the messages that came after the first `seen`.
std::function<bool(const MqttMessage&)> After(size_t seen, std::function<bool(const MqttMessage&)> match) {
    // The counter moves for each message offered, matching or not, as index++ stands left of the
    // &&. With seen = 3 the messages numbered 0, 1 and 2 are passed over and the fourth is the
    // first that match sees. The count belongs to the matcher, so each wait needs a fresh one.
    return [index = size_t{0}, seen, match](const MqttMessage& m) mutable { return index++ >= seen && match(m); };
}

// Goes last in a configuration: in TOML the [[bus.controller]] tables belong to the [[bus]] before
// them, and a key appended after them would land in the last controller. The three texts are
// filled in by one arg call, so a percent sign in one of them is not taken for a place marker.
QString BusTable(const QString& name, const SimServer& bus, const QString& controllers) {
    return QStringLiteral("[[bus]]\nname = \"%1\"\ndevice = \"%2\"\ntimeout_ms = 50\n%3")
        .arg(name, QString::fromStdString(bus.DevicePath()), controllers);
}

} // namespace

// Qt Test runs the private slots in the order declared here, each test once for every row of the
// slot named like it with _data, and cleanupTestCase after the last. A failed QVERIFY or QCOMPARE
// returns from its slot at once, so the lines below it rely on it having held.
class TestGatewayMqtt : public QObject {
    Q_OBJECT

private slots:
    void defaultNames_data();
    void defaultNames();
    void discoveryOffersWhatTheControllerTakes_data();
    void discoveryOffersWhatTheControllerTakes();
    void twoGatewaysOneBroker();
    void checkHoldsBoundsToLearntDecimals_data();
    void checkHoldsBoundsToLearntDecimals();
    void newcomerSeesNothingStale_data();
    void newcomerSeesNothingStale();
    void readsOnlyItsCommandsAndHomeAssistantStatus();
    void diagnosticsFromHealth();
    void stateFileClearsOnlyItsOwn();
    void rabbitMq();
    void refusedDiscoveryNamedOnce();
    void cleanupTestCase();

private:
    // Holds the configuration files of all tests. A gateway without a name of its own is called
    // after its file, so "solo.toml" or "rabbit.toml" also decides the topics that the test
    // expects: rename the file and the topics change with it. Tests using the same file name write
    // it anew.
    QTemporaryDir m_dir;
    // A gateway of controllers with every kind of SV range, started by the first row that needs it.
    struct Ranges {
        std::unique_ptr<TestBroker> broker;
        std::unique_ptr<SimServer> bus;
        std::unique_ptr<QProcess> gateway;
        std::unique_ptr<TestSubscriber> watcher;
    } m_ranges;
};

// The columns must agree in name and type with the QFETCH lines of defaultNames. The head is put
// before the bus table, so it can hold whole tables; says lists texts that must all be found.
void TestGatewayMqtt::defaultNames_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("head");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("says");
    QTest::newRow("named for its file") << "hall2.toml" << "" << 0
                                        << QStringList{"gateway hall2\n", "as client orvel-gateway-hall2,",
                                                       "topics orvelseries/hall2/BUS/ADDR/...",
                                                       "discovery under homeassistant/COMPONENT/hall2/"};
    // The name in the table wins over that of the file: "plant" must not appear as the gateway's
    // name, nor in the client id derived from it.
    QTest::newRow("named by its table") << "plant.toml" << "[gateway]\nname = \"north\"\n" << 0
                                        << QStringList{"gateway north\n", "as client orvel-gateway-north,"};
    // Only the client id is replaced; the gateway, and with it its topics, is still named for the
    // file.
    QTest::newRow("a client id of its own") << "east.toml" << "[mqtt]\nclient_id = \"east-1\"\n" << 0
                                            << QStringList{"gateway east\n", "as client east-1,"};
    // Without a name given, the file's own is held to the same rule as a written one, and the
    // blank in "hall 2" breaks it: the check ends with status 2 instead of making up another name.
    QTest::newRow("a file name that is no topic level")
        << "hall 2.toml" << "" << 2
        << QStringList{"gateway.name: not given, and the file's name 'hall 2' is no topic level"};
    // The gateway subscribes to this topic, and a wildcard would bring it every discovery config
    // on the broker.
    QTest::newRow("a wildcard for Home Assistant's status")
        << "ha.toml" << "[mqtt]\nha_status_topic = \"homeassistant/#\"\n" << 2
        << QStringList{"mqtt.ha_status_topic: must be a topic without '+', '#'"};
}

// Judges the file alone: no broker and no bus is started, and nothing in the test provides the
// device it names.
void TestGatewayMqtt::defaultNames() {
    QFETCH(QString, file);
    QFETCH(QString, head);
    QFETCH(int, status);
    QFETCH(QStringList, says);
    const QString path =
        WriteFile(m_dir, file, head + "[[bus]]\nname = \"line1\"\ndevice = \"/dev/ttyUSB0\"\n[[bus.controller]]\naddress = 1\n");
    const CtlResult r = RunGateway({"--check", path});
    QCOMPARE(r.status, status);
    // A file that is accepted is described on standard output, a refused one on standard error.
    // Both are shown when a text is missing.
    for (const QString& text : says)
        QVERIFY2((status == 0 ? r.out : r.err).contains(text), qPrintable(r.out + r.err));
}

// A row for a number has its step, min and max compared, one for a sensor its expireAfter; the
// other columns are there because Qt Test wants a value for each, so the zeros of the sensor rows
// and the 120 of the number rows prove nothing.
void TestGatewayMqtt::discoveryOffersWhatTheControllerTakes_data() {
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("component"); // of the SV entity
    QTest::addColumn<double>("step");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<int>("expireAfter");
    // Each row is one controller of the gateway started below.
    QTest::newRow("one decimal, no bounds") << 1 << "number" << 0.1 << -199.9 << 999.9 << 120;
    // The controller counts from -1999 to 9999 and the decimals place the point. None gives -1999
    // to 9999 in steps of 1; one, as in the row above, divides by ten to -199.9 and 999.9.
    QTest::newRow("no decimals, no bounds") << 2 << "number" << 1.0 << -1999.0 << 9999.0 << 120;
    // The file allows -50 to 500, but two decimals reach only -19.99 to 99.99, so the digits
    // decide at both ends.
    QTest::newRow("two decimals, bounds past the digits") << 3 << "number" << 0.01 << -19.99 << 99.99 << 120;
    // With steps of 0.1 a min of 0.05 lies between the counts 0 and 1. It is taken inwards to 0.1,
    // as 0.0 would offer a value below the file's bound; 250 is a whole count and stays.
    QTest::newRow("bounds between two counts") << 4 << "number" << 0.1 << 0.1 << 250.0 << 120;
    // 1000 to 2000 lies wholly above the 999.9 of one decimal. No value could be set, so the SV is
    // shown as a sensor although writing is allowed.
    QTest::newRow("bounds the controller cannot reach") << 5 << "sensor" << 0.0 << 0.0 << 0.0 << 120;
    // Without allow_write the SV is a sensor. Its heartbeat of 30 s gives an expiry of 60 s, time
    // for two heartbeats, where the other rows have 120.
    QTest::newRow("read only, its own heartbeat") << 6 << "sensor" << 0.0 << 0.0 << 0.0 << 60;
}

void TestGatewayMqtt::discoveryOffersWhatTheControllerTakes() {
    QFETCH(int, address);
    QFETCH(QString, component);
    QFETCH(double, step);
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(int, expireAfter);
    Ranges& r = m_ranges;
    // The gateway is set last, so it stands for the whole setup: if a step before it fails, the
    // next row starts everything again. Rows run singly work too, as whichever comes first does
    // the starting.
    if (!r.gateway) {
        r.broker = std::make_unique<TestBroker>();
        QVERIFY2(r.broker->Start(), qPrintable(r.broker->Log()));
        // Each entry is address, PV, SV and decimals. The decimals must fit the row of the same
        // address, for the expected step and limits follow from them.
        r.bus = StartBus({{1, 20.5, 30.0, 1}, {2, 20, 30, 0}, {3, 20.25, 30.5, 2}, {4, 20.5, 30.0, 1},
                          {5, 20.5, 30.0, 1}, {6, 20.5, 30.0, 1}});
        const QString writable = "allow_write = true\n";
        const QString controllers = "[[bus.controller]]\naddress = 1\n" + writable +
                                    "[[bus.controller]]\naddress = 2\n" + writable +
                                    "[[bus.controller]]\naddress = 3\nmin = -50\nmax = 500\n" + writable +
                                    "[[bus.controller]]\naddress = 4\nmin = 0.05\nmax = 250\n" + writable +
                                    "[[bus.controller]]\naddress = 5\nmin = 1000\nmax = 2000\n" + writable +
                                    "[[bus.controller]]\naddress = 6\nheartbeat_s = 30\n";
        // Subscribed before the gateway starts and kept for all rows, so the watcher holds each
        // config message from the first one on and a later row finds its own among those already
        // received.
        r.watcher = std::make_unique<TestSubscriber>(r.broker->Port(), "homeassistant/#");
        QVERIFY(r.watcher->IsConnected());
        r.gateway = StartGateway({"--config", WriteFile(m_dir, "ranges.toml",
                                                        QStringLiteral("[mqtt]\nport = %1\n").arg(r.broker->Port()) +
                                                            BusTable("line", *r.bus, controllers))});
    }
    // Addresses are written with two digits, so 1 gives "line_01_sv". The node id "ranges" in the
    // topic below comes from the file's name.
    const std::string object = QStringLiteral("line_%1_sv").arg(address, 2, 10, QLatin1Char('0')).toStdString();
    MqttMessage sv;
    QVERIFY(r.watcher->WaitFor(Topic("homeassistant/" + component.toStdString() + "/ranges/" + object + "/config"),
                               kArrival, &sv));
    QVERIFY2(DiscoveryFault(sv).empty(), DiscoveryFault(sv).c_str());
    const json c = json::parse(sv.payload);
    QCOMPARE(c["device_class"].get<std::string>(), std::string("temperature"));
    if (component == "number") {
        // QCOMPARE on doubles allows for rounding in the last digits, so a step worked out as a
        // power of ten may differ from the literal 0.1 by that much.
        QCOMPARE(c["step"].get<double>(), step);
        QCOMPARE(c["min"].get<double>(), min);
        QCOMPARE(c["max"].get<double>(), max);
    } else {
        // The expiry is looked at on sensors only: a number has no such key in Home Assistant.
        QCOMPARE(c["expire_after"].get<int>(), expireAfter);
    }
    // The SV entity is one or the other, never both.
    const std::string other = component == "number" ? "sensor" : "number";
    // An empty payload on the other component's topic is allowed, since that is how a retained
    // config is removed; only a config with content would make a second entity.
    for (const MqttMessage& m : r.watcher->Messages())
        QVERIFY2(m.topic != "homeassistant/" + other + "/ranges/" + object + "/config" || m.payload.empty(),
                 m.payload.c_str());
}

// The warnings column lists each expected line, and their number is compared as well, so an empty
// list means that there must be none.
void TestGatewayMqtt::checkHoldsBoundsToLearntDecimals_data() {
    QTest::addColumn<double>("sv");      // the controller's SV, whose decimals it answers with
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("bounds"); // min and max in the file
    QTest::addColumn<QStringList>("warnings");
    // 9999 counts with one decimal are 999.9 and -1999 are -199.9, so both bounds of the file lie
    // outside and each has its own warning.
    QTest::newRow("one decimal: 999.9 the most") << 25.0 << 1 << "min = -300\nmax = 2000\n"
                                                 << QStringList{"controller 01: max 2000 is above 999.9",
                                                                "controller 01: min -300 is below -199.9"};
    QTest::newRow("one decimal, within") << 25.0 << 1 << "min = -199.9\nmax = 999.9\n" << QStringList{};
    // The same bounds as in the first row, but without decimals the limits are -1999 and 9999 and
    // both fit. What differs is only what the controller answered.
    QTest::newRow("no decimals: 9999 held") << 250.0 << 0 << "min = -300\nmax = 2000\n" << QStringList{};
    // Three decimals end at 9.999, just short of the 10 in the file. The min of 0 is well above
    // -1.999 and gives no warning.
    QTest::newRow("three decimals") << 2.5 << 3 << "min = 0\nmax = 10\n"
                                    << QStringList{"controller 01: max 10 is above 9.999"};
}

// A controller's decimals are known only once it answers: the service keeps them in its state
// directory, and --check (which systemctl reload runs first) holds the file's bounds to them.
void TestGatewayMqtt::checkHoldsBoundsToLearntDecimals() {
    QFETCH(double, sv);
    QFETCH(int, decimals);
    QFETCH(QString, bounds);
    QFETCH(QStringList, warnings);
    auto bus = StartBus({{1, sv, sv, decimals}});
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber watcher(broker.Port(), "homeassistant/#");
    QVERIFY(watcher.IsConnected());
    QTemporaryDir state;
    // A directory of its own for every row: the file's path is the same each time, and decimals
    // learnt in one row would spoil the next row's check made before the controller has answered.
    const QStringList service{"STATE_DIRECTORY=" + state.path()};
    const QString path = WriteFile(m_dir, "bounds.toml",
                                   QStringLiteral("[mqtt]\nport = %1\n").arg(broker.Port()) +
                                       BusTable("line1", *bus, "[[bus.controller]]\naddress = 1\nallow_write = true\n" + bounds));
    // Before the controller ever answered, nothing is known to hold the bounds to.
    const CtlResult before = RunGateway({"--check", path}, service);
    QCOMPARE(before.status, 0);
    // The status alone would not tell, as bounds out of reach are a warning and leave it at 0.
    QVERIFY2(!before.err.contains("warning: bus"), qPrintable(before.err));

    auto gateway = StartGateway({"--config", path}, service);
    // The number is offered once the decimals are known.
    QVERIFY(watcher.WaitFor(Topic("homeassistant/number/bounds/line1_01_sv/config"), kArrival));
    // The service has ended before the second check starts, so the check can only go by what was
    // left in the state directory, not by a running gateway.
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));

    const CtlResult after = RunGateway({"--check", path}, service);
    QCOMPARE(after.status, 0);
    for (const QString& warning : warnings)
        QVERIFY2(after.err.contains("warning: bus line1, " + warning), qPrintable(after.err));
    // Catches a warning too many, which the loop above would let pass.
    QCOMPARE(after.err.count("warning: bus"), warnings.size());
}

// Home Assistant's diagnostic entities read the health the gateway keeps on the broker: a
// controller that answers has its answer time and no errors, a silent one no answer time and
// every request an error, a write's result comes with the next health message, and the bus's
// line is open. Every config passes Home Assistant's schema.
void TestGatewayMqtt::diagnosticsFromHealth() {
    auto bus = StartBus({{1, 20.5, 30.0, 1}});
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber watcher(broker.Port(), "#");
    QVERIFY(watcher.IsConnected());
    const QString controllers = "[[bus.controller]]\naddress = 1\nallow_write = true\n"
                                "[[bus.controller]]\naddress = 2\n"; // nothing answers at 02
    auto gateway = StartGateway({"--config", WriteFile(m_dir, "health.toml",
                                                       QStringLiteral("[gateway]\nname = \"d\"\n[mqtt]\nport = %1\n")
                                                               .arg(broker.Port()) +
                                                           BusTable("line", *bus, controllers))});
    // Makes a matcher for one controller's health. The topic is captured by value, as the matcher
    // outlives this call. Since watcher is subscribed to everything, payloads that are no JSON
    // object come by and must be turned away before match reads their members.
    const auto health = [](const char* address, std::function<bool(const json&)> match) {
        const std::string topic = std::string("orvelseries/d/line/") + address + "/health";
        return [topic, match](const MqttMessage& m) {
            const json j = json::parse(m.payload, nullptr, false);
            return m.topic == topic && j.is_object() && match(j);
        };
    };
    // Has to come before the write below: last_write is null only as long as nothing was written.
    QVERIFY2(watcher.WaitFor(health("01", [](const json& j) {
                 return j["answer_ms"].is_number() && j["answer_ms"].get<double>() > 0 && j["error_share"] == 0.0 &&
                        j["last_write"].is_null();
             }), kArrival),
             "no health for the answering controller");
    // Address 02 is in the file but not on the simulated bus. Its health must still be published,
    // with null and not 0 for an answer time that was never measured.
    QVERIFY2(watcher.WaitFor(health("02", [](const json& j) {
                 return j["answer_ms"].is_null() && j["error_share"] == 100.0 && j["unanswered"].get<int>() > 0;
             }), kArrival),
             "no health for the silent controller");
    // In this topic the third level is the bus, which happens to be called "line", and the fourth
    // is the state of its serial line.
    QVERIFY2(watcher.WaitFor(
                 [](const MqttMessage& m) {
                     const json j = json::parse(m.payload, nullptr, false);
                     return m.topic == "orvelseries/d/line/line" && j.is_object() && j["line"] == "open";
                 },
                 kArrival),
             "the line was never said open");

    // Sent without the retain flag: a command kept on the broker would be handed over again at
    // each new subscription. 31.5 fits the controller's one decimal.
    QVERIFY(PublishOnce(broker.Port(), "orvelseries/d/line/01/sv/set", "31.5", false));
    // At most one health message per few seconds: the result waits for the next.
    QVERIFY2(watcher.WaitFor(health("01", [](const json& j) { return j["last_write"] == "done"; }), 15s),
             "the write's result never reached the health topic");

    bool complete = false;
    const auto retained = Retained(broker.Port(), {"homeassistant/#"}, &complete);
    QVERIFY(complete);
    const QString faults = DiscoveryFaults(retained, "homeassistant");
    QVERIFY2(faults.isEmpty(), qPrintable(faults));
    // A topic that is missing and one that was cleared both give null, so is_object asks whether
    // an entity is there and is_null whether it is not.
    const auto config = [&](const std::string& topic) {
        const auto it = retained.find(topic);
        return it == retained.end() || it->second.empty() ? json() : json::parse(it->second);
    };
    // The silent controller is included on purpose: its entities must exist, as they are what
    // shows that it does not answer.
    for (const char* address : {"01", "02"}) {
        const json answer = config(std::string("homeassistant/sensor/d/line_") + address + "_answer-time/config");
        QVERIFY2(answer.is_object(), address);
        QCOMPARE(answer["entity_category"].get<std::string>(), std::string("diagnostic"));
        QCOMPARE(answer["device_class"].get<std::string>(), std::string("duration"));
        QCOMPARE(answer["unit_of_measurement"].get<std::string>(), std::string("ms"));
        QCOMPARE(answer["state_topic"].get<std::string>(), std::string("orvelseries/d/line/") + address + "/health");
        const json share = config(std::string("homeassistant/sensor/d/line_") + address + "_error-share/config");
        QCOMPARE(share["unit_of_measurement"].get<std::string>(), std::string("%"));
        QCOMPARE(share["entity_category"].get<std::string>(), std::string("diagnostic"));
    }
    // Only the writable controller has a last write to show.
    QCOMPARE(config("homeassistant/sensor/d/line_01_last-write/config")["value_template"].get<std::string>(),
             std::string("{{ value_json.last_write }}"));
    // Address 02 lacks allow_write, so an entity for its last write would stay without a value for
    // good.
    QVERIFY(config("homeassistant/sensor/d/line_02_last-write/config").is_null());
    const json connectivity = config("homeassistant/binary_sensor/d/line_bus-line/config");
    QCOMPARE(connectivity["device_class"].get<std::string>(), std::string("connectivity"));
    QCOMPARE(connectivity["entity_category"].get<std::string>(), std::string("diagnostic"));
    QCOMPARE(connectivity["state_topic"].get<std::string>(), std::string("orvelseries/d/line/line"));
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
}

// Only the gateway shared by the rows of the discovery test is ended here; the other tests stop
// their own. It is null or not running if that test was left out or failed early, and then there
// is nothing to wait for.
void TestGatewayMqtt::cleanupTestCase() {
    if (m_ranges.gateway && m_ranges.gateway->state() == QProcess::Running) {
        Signal(*m_ranges.gateway, SIGTERM);
        QVERIFY(m_ranges.gateway->waitForFinished(10000));
    }
}

// Two gateways with nothing but their files' names to tell them apart, on one broker, each with a
// bus named line1 and a controller 01: neither takes the other's session, clears the other's
// state at its start, or carries out the other's command.
void TestGatewayMqtt::twoGatewaysOneBroker() {
    // The two buses differ in nothing but their values, so a PV of 11.1 under west or an SV of
    // 42.5 on the west bus would show at once that the gateways were mixed up.
    auto eastBus = StartBus({{1, 11.1, 25.0, 1}});
    auto westBus = StartBus({{1, 22.2, 35.0, 1}});
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    TestSubscriber watcher(broker.Port(), "#");
    QVERIFY(watcher.IsConnected());
    const QString controller = "[[bus.controller]]\naddress = 1\nallow_write = true\nmin = 0\nmax = 100\n";
    const QString mqtt = QStringLiteral("[mqtt]\nport = %1\n").arg(broker.Port());
    const QString east = WriteFile(m_dir, "east.toml", mqtt + BusTable("line1", *eastBus, controller));
    const QString west = WriteFile(m_dir, "west.toml", mqtt + BusTable("line1", *westBus, controller));
    // Both gateways get the same state directory, so what each keeps there must be told apart by
    // name as well; otherwise west's restart could clear topics remembered by east.
    QVERIFY(QDir(m_dir.path()).mkpath("state"));
    const QStringList service{"STATE_DIRECTORY=" + m_dir.filePath("state")};
    auto eastGateway = StartGateway({"--config", east}, service);
    auto westGateway = StartGateway({"--config", west}, service);
    // Each reading in its own gateway's namespace, from its own bus.
    const auto reading = [](const std::string& topic, double value) {
        // The topic is compared first, so only payloads under that topic are parsed. A payload
        // that is an object without a "value" counts as 0.0 and does not match.
        return [topic, value](const MqttMessage& m) {
            return m.topic == topic && json::parse(m.payload, nullptr, false).value("value", 0.0) == value;
        };
    };
    QVERIFY(watcher.WaitFor(reading("orvelseries/east/line1/01/pv", 11.1), kArrival));
    QVERIFY(watcher.WaitFor(reading("orvelseries/west/line1/01/pv", 22.2), kArrival));
    QVERIFY(watcher.WaitFor(Topic("homeassistant/number/east/line1_01_sv/config"), kArrival));

    // West starts again: what it clears at its start is its own.
    Signal(*westGateway, SIGTERM);
    QVERIFY(westGateway->waitForFinished(10000));
    QVERIFY(watcher.WaitFor(TopicSays("orvelseries/west/status", "offline"), kArrival));
    westGateway = StartGateway({"--config", west}, service);
    const size_t seen = watcher.Messages().size();
    QVERIFY(watcher.WaitFor(After(seen, TopicSays("orvelseries/west/status", "online")), kArrival));

    // A command to east's line1 reaches east's controller only.
    QVERIFY(PublishOnce(broker.Port(), "orvelseries/east/line1/01/sv/set", "42.5", false));
    QVERIFY(watcher.WaitFor(Topic("orvelseries/east/line1/01/sv/result"), kArrival));
    // The result is published by the gateway; this looks at the controller itself, trying again
    // for up to 20 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(eastBus->Controller(1).sv, 42.5, 20000);
    // That nothing happened can only be shown after some time: eight more answers on the west bus
    // mean that its gateway went on talking to the controller and would have written a command it
    // had taken. Only then is the untouched 35.0 worth something.
    QVERIFY(westBus->WaitForAnswers(westBus->AnswersSent() + 8, 20s));
    QCOMPARE(westBus->Controller(1).sv, 35.0);

    bool complete = false;
    const auto retained = Retained(broker.Port(), {"#"}, &complete);
    QVERIFY(complete);
    // Both sides are checked after west's restart, so east's entries missing here would mean that
    // west had cleared them.
    for (const char* name : {"east", "west"}) {
        const std::string n = name;
        QCOMPARE(retained.count("orvelseries/" + n + "/status") ? retained.at("orvelseries/" + n + "/status") : "",
                 std::string("online"));
        for (const std::string& config : {"homeassistant/binary_sensor/" + n + "/status/config",
                                          "homeassistant/sensor/" + n + "/line1_01_pv/config",
                                          "homeassistant/number/" + n + "/line1_01_sv/config"})
            QVERIFY2(retained.count(config) != 0 && !retained.at(config).empty(), config.c_str());
    }
    const QString faults = DiscoveryFaults(retained, "homeassistant");
    QVERIFY2(faults.isEmpty(), qPrintable(faults));

    // Standard error is read after the process has ended, so messages from the shutdown are
    // included.
    for (auto* gateway : {eastGateway.get(), westGateway.get()}) {
        Signal(*gateway, SIGTERM);
        QVERIFY(gateway->waitForFinished(10000));
        const QString err = QString::fromUtf8(gateway->readAllStandardError());
        QVERIFY2(!err.contains(" lost"), qPrintable(err));     // no session taken over
        QVERIFY2(!err.contains("refused"), qPrintable(err));   // no other gateway's command heard
    }
    broker.Stop();
    // The broker's side of the same question: two clients with one id would show in its log, which
    // is read once it has stopped.
    QVERIFY2(!broker.Log().contains("already connected"), qPrintable(broker.Log()));
}

void TestGatewayMqtt::newcomerSeesNothingStale_data() {
    QTest::addColumn<QString>("before"); // gateway name, bus name, controllers' addresses
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("restart");   // else SIGHUP
    QTest::addColumn<QStringList>("gone"); // text of topics that nothing retained may have any more
    // The texts are looked for anywhere in a topic. Each list has one for the gateway's own topics
    // and one for the discovery topics, where bus and address are joined by '_' in the object id.
    // The trailing '/' or '_' keeps them from matching a longer name.
    const QStringList controllerGone{"orvelseries/g1/line/03/", "/g1/line_03_"};
    const QStringList busGone{"orvelseries/g1/line/", "/g1/line_"};
    // Here the status of the gateway has to go too, which stays in the other cases because the
    // gateway itself does.
    const QStringList gatewayGone{"orvelseries/g1/", "/g1/"};
    // Three changes, each made once over a restart and once by SIGHUP, give six rows.
    for (const bool restart : {true, false}) {
        const char* how = restart ? ", restarted" : ", reloaded";
        QTest::addRow("a controller left%s", how) << "g1 line 1,3" << "g1 line 1" << restart << controllerGone;
        QTest::addRow("a bus renamed%s", how) << "g1 line 1,3" << "g1 oven 1,3" << restart << busGone;
        QTest::addRow("the gateway renamed%s", how) << "g1 line 1,3" << "g2 line 1,3" << restart << gatewayGone;
    }
}

// After a controller, a bus or the gateway's name leaves the configuration, whether while the
// gateway was stopped or by a reload, a client subscribing afresh finds nothing of it: no reading,
// no availability saying online, no discovery config.
void TestGatewayMqtt::newcomerSeesNothingStale() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(bool, restart);
    QFETCH(QStringList, gone);
    // Controller 01 is in every before and after and marks when the gateway is ready; 03 is the
    // one that goes in the first case. Its PV is without decimals, so both kinds are on the
    // broker.
    auto bus = StartBus({{1, -12.3, 25.0, 1}, {3, 150, 200, 0}});
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    QTemporaryDir state;
    const auto file = [&](const QString& what) {
        const QStringList parts = what.split(' ');
        QString controllers;
        for (const QString& address : parts[2].split(','))
            controllers += "[[bus.controller]]\naddress = " + address + (address == "1" ? "\nallow_write = true\n" : "\n");
        return QStringLiteral("[gateway]\nname = \"%1\"\n[mqtt]\nport = %2\n").arg(parts[0]).arg(broker.Port()) +
               BusTable(parts[1], *bus, controllers);
    };
    // The config awaited for a setup, such as "homeassistant/number/g1/line_01_sv/config". It
    // needs address 1 to be writable, as file() makes it, and is published only once that
    // controller has answered.
    const auto settled = [&](const QString& what) {
        const QStringList parts = what.split(' ');
        const std::string name = parts[0].toStdString();
        const std::string busName = parts[1].toStdString();
        return "homeassistant/number/" + name + "/" + busName + "_01_sv/config";
    };
    TestSubscriber watcher(broker.Port(), "#");
    QVERIFY(watcher.IsConnected());
    const QString path = WriteFile(m_dir, "plant.toml", file(before));
    const QStringList service{"STATE_DIRECTORY=" + state.path()};
    auto gateway = StartGateway({"--config", path}, service);
    QVERIFY(watcher.WaitFor(Topic(settled(before)), kArrival));
    // One topic of each kind must have been there for controller 03: had it never been published,
    // its absence at the end would prove nothing.
    QVERIFY(watcher.WaitFor(TopicSays("orvelseries/g1/line/03/availability", "online"), kArrival));
    QVERIFY(watcher.WaitFor(Topic("orvelseries/g1/line/03/sv"), kArrival));
    QVERIFY(watcher.WaitFor(Topic("orvelseries/g1/line/03/health"), kArrival));
    QVERIFY(watcher.WaitFor(Topic("orvelseries/g1/line/line"), kArrival));
    QVERIFY(watcher.WaitFor(Topic("homeassistant/sensor/g1/line_03_answer-time/config"), kArrival));

    // Counted before the file changes. When only a controller leaves, the config awaited before
    // and after is the same topic, and without the count the copy from the first start would end
    // the wait at once.
    const size_t seen = watcher.Messages().size();
    // The file keeps its path even when the gateway in it is renamed, as a gateway running under
    // systemd would find it.
    WriteFile(m_dir, "plant.toml", file(after));
    if (restart) {
        Signal(*gateway, SIGTERM);
        QVERIFY(gateway->waitForFinished(10000));
        gateway = StartGateway({"--config", path}, service);
    } else {
        Signal(*gateway, SIGHUP);
        QString err;
        QVERIFY2(WaitForError(*gateway, "configuration reloaded", &err), qPrintable(err));
    }
    const std::string again = settled(after);
    QVERIFY(watcher.WaitFor(After(seen, Topic(again)), kArrival));

    bool complete = false;
    const auto retained = Retained(broker.Port(), {"#"}, &complete);
    QVERIFY(complete);
    for (const auto& [topic, payload] : retained) {
        for (const QString& text : gone)
            QVERIFY2(payload.empty() || !QString::fromStdString(topic).contains(text),
                     qPrintable(QString::fromStdString(topic + " [" + payload + "]")));
    }
    // Makes sure that the new setup is really there; a broker with nothing on it would pass the
    // loop above.
    QVERIFY(retained.count(again) != 0);
    const QString faults = DiscoveryFaults(retained, "homeassistant");
    QVERIFY2(faults.isEmpty(), qPrintable(faults));
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
}

// Whatever others leave on the broker is none of the gateway's business: a retained message
// larger than the gateway takes from a broker, and a stranger's entity under the gateway's own
// node id, are never read (the one would cut its connection, the other be removed). Home
// Assistant saying it is online again has everything published anew.
void TestGatewayMqtt::readsOnlyItsCommandsAndHomeAssistantStatus() {
    auto bus = StartBus({{1, -12.3, 25.0, 1}});
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    // 307200 bytes, retained under a discovery topic before the gateway starts, so a subscription
    // reaching into the discovery prefix would be handed it at once.
    const std::string huge(300 * 1024, 'x');
    QVERIFY(PublishOnce(broker.Port(), "homeassistant/sensor/someone/big/config", huge, true));
    // The node id "solo" is the gateway's own, from solo.toml, and the object id has the form of
    // its own entities, but 07 is not in its file. A gateway that cleaned up by reading the broker
    // would take it for a leftover.
    const std::string stranger = "homeassistant/sensor/solo/line_07_pv/config";
    QVERIFY(PublishOnce(broker.Port(), stranger, R"({"state_topic":"elsewhere","unique_id":"x"})", true));
    TestSubscriber watcher(broker.Port(), "orvelseries/#");
    QVERIFY(watcher.IsConnected());
    TestSubscriber entities(broker.Port(), "homeassistant/sensor/solo/+/config");
    QVERIFY(entities.IsConnected());
    auto gateway = StartGateway(
        {"--config", WriteFile(m_dir, "solo.toml",
                               QStringLiteral("[mqtt]\nport = %1\n").arg(broker.Port()) +
                                   BusTable("line", *bus, "[[bus.controller]]\naddress = 1\n"))});
    const std::string pvConfig = "homeassistant/sensor/solo/line_01_pv/config";
    QVERIFY(entities.WaitFor(Topic(pvConfig), kArrival));
    QVERIFY(watcher.WaitFor(Topic("orvelseries/solo/line/01/pv"), kArrival));

    // Counts the copies of the PV's config received so far. They are fetched anew at every call,
    // so it can be polled while messages arrive.
    const auto copies = [&entities, &pvConfig] {
        const auto all = entities.Messages();
        return std::count_if(all.begin(), all.end(), [&pvConfig](const MqttMessage& m) { return m.topic == pvConfig; });
    };
    const auto before = copies();
    // Not retained, so it reaches the gateway as a live message. The count was taken before it,
    // and only a further copy of the config proves that everything was published again.
    QVERIFY(PublishOnce(broker.Port(), "homeassistant/status", "online", false));
    QTRY_VERIFY_WITH_TIMEOUT(copies() > before, 20000);

    bool complete = false;
    const auto retained = Retained(broker.Port(), {stranger}, &complete);
    QVERIFY(complete);
    QVERIFY2(retained.count(stranger) != 0 && !retained.at(stranger).empty(), "a stranger's entity was removed");
    // Leaves the gateway time, eight more answers long, to run into trouble before it is stopped
    // and its log is searched.
    QVERIFY(bus->WaitForAnswers(bus->AnswersSent() + 8, 20s));
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
    const QString err = QString::fromUtf8(gateway->readAllStandardError());
    QVERIFY2(!err.contains(" lost"), qPrintable(err));
}

// RabbitMQ gives retained messages only to subscriptions without wildcards, so nothing the gateway
// does may rest on reading them back: a controller taken out while the gateway was stopped is
// cleared there too, and a client naming each topic finds only what is current.
// A state file is no list of orders: another gateway's topics in it (its status, its entity) are
// left as they are, and of the gateway's own no more are cleared than its configuration could
// ever own (a file of thousands clears a bounded number, not all).
void TestGatewayMqtt::stateFileClearsOnlyItsOwn() {
    auto bus = StartBus({{1, 20.0, 25.0, 1}});
    TestBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    const std::string otherStatus = "orvelseries/OTHER/status";
    const std::string otherEntity = "homeassistant/binary_sensor/OTHER/status/config";
    // Placed among the first topics of the state file and also ahead of the "gone" ones by name,
    // so it is among those cleared whether they are taken in the file's order or sorted.
    const std::string ownLeftover = "orvelseries/g1/a-gone/05/pv";
    QVERIFY(PublishOnce(broker.Port(), otherStatus, "online", true));
    QVERIFY(PublishOnce(broker.Port(), otherEntity, R"({"state_topic":"orvelseries/OTHER/status"})", true));
    QVERIFY(PublishOnce(broker.Port(), ownLeftover, R"({"value":1})", true));
    QTemporaryDir state;
    // The same gateway name and prefix as in the configuration below, so the file counts as this
    // gateway's own and only its list of topics is out of the ordinary.
    nlohmann::json file = {{"gateway", "g1"}, {"prefix", "orvelseries"}, {"found", nlohmann::json::object()}};
    std::vector<std::string> topics = {otherStatus, otherEntity, ownLeftover};
    for (int i = 0; i < 5000; ++i)
        topics.push_back("orvelseries/g1/gone/" + std::to_string(10000 + i) + "/pv");
    file["topics"] = topics;
    // The state file goes by the configuration's file name: "plant.owned.json" for "plant.toml".
    WriteFile(state, "plant.owned.json", QString::fromStdString(file.dump()));
    const QString path = WriteFile(m_dir, "plant.toml",
                                   QStringLiteral("[gateway]\nname = \"g1\"\n[mqtt]\nport = %1\n").arg(broker.Port()) +
                                       BusTable("line", *bus, "[[bus.controller]]\naddress = 1\n"));
    // Subscribes to the leftover alone. It first receives the retained value, then the empty
    // message that clears it, which is the one waited for below.
    TestSubscriber watcher(broker.Port(), "orvelseries/g1/a-gone/#");
    QVERIFY(watcher.IsConnected());
    auto gateway = StartGateway({"--config", path}, {"STATE_DIRECTORY=" + state.path()});
    QString err;
    QVERIFY2(WaitForError(*gateway, "this configuration can own: left alone", &err), qPrintable(err));
    QVERIFY(watcher.WaitFor(TopicSays(ownLeftover, ""), kArrival)); // the gateway's own, cleared
    QVERIFY2(err.contains("1982 retained topics of controllers, buses or a gateway name that left the configuration "
                          "cleared"), qPrintable(err));
    QVERIFY2(err.contains("named 2 topics outside orvelseries/g1/ and this gateway's Home Assistant ids: left alone"),
             qPrintable(err));
    // The figures add up: the file lists 5003 topics, 2 of them another gateway's. Of the
    // remaining 5001, that is the 5000 made up and the one leftover, 1982 are cleared and 3019
    // left.
    QVERIFY2(err.contains("named 3019 topics more than the 1982"), qPrintable(err));
    bool complete = false;
    const auto retained = Retained(broker.Port(), {"#"}, &complete);
    QVERIFY(complete);
    // The log says that they were left alone; this sees on the broker that they were. A missing
    // status reads as "" and fails the comparison.
    QCOMPARE(retained.count(otherStatus) ? retained.at(otherStatus) : std::string(), std::string("online"));
    QVERIFY(retained.count(otherEntity) != 0 && !retained.at(otherEntity).empty());
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
}

void TestGatewayMqtt::rabbitMq() {
    RabbitBroker broker;
    QString why;
    // RabbitMQ is not on every machine, so the test is skipped with the reason and does not fail.
    if (!broker.Start(&why))
        QSKIP(qPrintable("RabbitMQ cannot run here: " + why));
    auto bus = StartBus({{1, -12.3, 25.0, 1}, {3, 150, 200, 0}});
    QTemporaryDir state;
    const QStringList service{"STATE_DIRECTORY=" + state.path()};
    const auto file = [&](const QString& controllers) {
        return WriteFile(m_dir, "rabbit.toml", QStringLiteral("[mqtt]\nport = %1\n").arg(broker.Port()) +
                                                   BusTable("line", *bus, controllers));
    };
    // Each topic is written out because a filter with a wildcard would be given nothing retained
    // here. A topic that is not listed is not looked at, so a new kind of topic must be added by
    // hand.
    const std::vector<std::string> named = {
        "orvelseries/rabbit/status",
        "orvelseries/rabbit/line/01/pv",
        "orvelseries/rabbit/line/03/pv",
        "orvelseries/rabbit/line/03/availability",
        "homeassistant/binary_sensor/rabbit/status/config",
        "homeassistant/sensor/rabbit/line_01_pv/config",
        "homeassistant/number/rabbit/line_01_sv/config",
        "homeassistant/sensor/rabbit/line_03_pv/config",
        "homeassistant/sensor/rabbit/line_03_sv/config",
    };
    // A wildcard will do here, as this subscriber only follows what is published while it is
    // connected.
    TestSubscriber watcher(broker.Port(), "orvelseries/#");
    QVERIFY(watcher.IsConnected());
    auto gateway = StartGateway(
        {"--config", file("[[bus.controller]]\naddress = 1\nallow_write = true\n[[bus.controller]]\naddress = 3\n")},
        service);
    QString said;
    QVERIFY2(WaitForError(*gateway, "speaks only MQTT 3.1.1", &said), qPrintable(said));
    QVERIFY(watcher.WaitFor(Topic("orvelseries/rabbit/line/03/pv"), kArrival));
    bool complete = false;
    auto retained = Retained(broker.Port(), named, &complete);
    QVERIFY(complete);
    // Proves that 03's config was retained before it is taken out, so that its absence later means
    // it was cleared.
    QVERIFY2(retained.count("homeassistant/sensor/rabbit/line_03_pv/config") != 0, "no retained discovery");
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));

    // The first run has published the same topic, so only readings after this count show that the
    // second run is going.
    const size_t seen = watcher.Messages().size();
    gateway = StartGateway({"--config", file("[[bus.controller]]\naddress = 1\nallow_write = true\n")}, service);
    QVERIFY(watcher.WaitFor(After(seen, Topic("orvelseries/rabbit/line/01/pv")), kArrival));
    retained = Retained(broker.Port(), named, &complete);
    QVERIFY(complete);
    // Looking for "03" is enough because none of the other names in the list contains it.
    for (const auto& [topic, payload] : retained)
        QVERIFY2(payload.empty() || topic.find("03") == std::string::npos, (topic + " [" + payload + "]").c_str());
    // retained is not const here, so a missing topic reads as "" and fails the comparison.
    QCOMPARE(retained["orvelseries/rabbit/status"], std::string("online"));
    QVERIFY(!retained["homeassistant/sensor/rabbit/line_01_pv/config"].empty());
    const QString faults = DiscoveryFaults(retained, "homeassistant");
    QVERIFY2(faults.isEmpty(), qPrintable(faults));
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
}

// A broker whose access control gives the gateway only orvelseries/#: its log names each refused
// discovery config once, with the broker's reason, while its readings go on.
void TestGatewayMqtt::refusedDiscoveryNamedOnce() {
    // Never started; the access files must exist before the broker that is to use them can be
    // made.
    TestBroker probe; // for its directory
    const QString access = AccessControl(probe.Dir(), "gw", "s3cret", "topic readwrite orvelseries/#\n");
    QVERIFY(!access.isEmpty());
    TestBroker broker(access);
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    auto bus = StartBus({{1, 21.5, 25.0, 1}});
    QTemporaryDir state;
    const QString secret = WriteFile(m_dir, "gw.password", "s3cret\n");
    const QString config =
        WriteFile(m_dir, "denied.toml",
                  QStringLiteral("[mqtt]\nport = %1\nusername = \"gw\"\npassword_file = \"%2\"\n").arg(broker.Port()).arg(secret) +
                      BusTable("line", *bus, "[[bus.controller]]\naddress = 1\nallow_write = true\n"));
    // Logs in as the same user as the gateway and may read the same topics, so it sees the
    // readings but none of the discovery topics.
    TestSubscriber watcher(broker.Port(), "orvelseries/#", "gw", "s3cret");
    QVERIFY(watcher.IsConnected());
    auto gateway = StartGateway({"--config", config}, {"STATE_DIRECTORY=" + state.path()});
    const QString denied = "homeassistant/sensor/denied/line_01_pv/config";
    QString err;
    QVERIFY2(WaitForError(*gateway, "not authorised to publish " + denied, &err), qPrintable(err));
    // Readings go on although discovery was refused: the one must not hold up the other.
    QVERIFY(watcher.WaitFor(Topic("orvelseries/denied/line/01/pv"), kArrival));
    // A broker restarted empty gets the whole state again, refused discovery included: the
    // refusal is not said again.
    broker.Stop();
    QVERIFY2(broker.Start(), qPrintable(broker.Log()));
    QVERIFY2(WaitForError(*gateway, "MQTT connected to 127.0.0.1:" + QString::number(broker.Port()) + " after", &err),
             qPrintable(err));
    // A new subscriber has no messages from before, so the reading it receives comes from after
    // the restart.
    TestSubscriber again(broker.Port(), "orvelseries/#", "gw", "s3cret");
    QVERIFY(again.IsConnected());
    QVERIFY(again.WaitFor(Topic("orvelseries/denied/line/01/pv"), kArrival));
    Signal(*gateway, SIGTERM);
    QVERIFY(gateway->waitForFinished(10000));
    // Adds what was written after the last wait, up to the end of the process. Saying the refusal
    // again on reconnecting would make the count 2.
    err += QString::fromUtf8(gateway->readAllStandardError());
    QCOMPARE(err.count(denied), 1);
    QVERIFY2(err.contains("not authorised to publish homeassistant/number/denied/line_01_sv/config"), qPrintable(err));
    // Topics the gateway is allowed to publish must not turn up in its complaints.
    QVERIFY2(!err.contains("orvelseries/denied/line"), qPrintable(err));
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestGatewayMqtt)
#include "tst_gateway_mqtt.moc"
