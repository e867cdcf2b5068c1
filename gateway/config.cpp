// SPDX-License-Identifier: GPL-3.0-or-later
#include "config.h"

#include <netdb.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "broker_address.h"
#include "device_name.h"
#include "plain_file.h"
#include "port_settings.h"

namespace {

// A fault found in the file: where, which key, what.
struct ConfigFault {
    std::string text;
};

class Reader {
public:
    explicit Reader(std::string file) : m_file(std::move(file)) {}

    // Throws through the nested readers up to ReadConfig, so none of them has to return a status.
    // The text reads FILE:LINE:COLUMN: KEY: WHY, with the key written as a path such as
    // bus[0].controller[2].min.
    [[noreturn]] void Fail(const toml::source_region& where, const std::string& key, const std::string& why) const {
        throw ConfigFault{m_file + ":" + std::to_string(where.begin.line) + ":" + std::to_string(where.begin.column) +
                          ": " + key + ": " + why};
    }

    // Runs read, and keeps the fault it ends with, if any, for Faults: what follows is read on, so
    // that one run says every mistake of the file. A read whose result others depend on is one
    // read, so that no fault is only the echo of another.
    template <typename Read>
    void Try(Read&& read) const {
        try {
            read();
        } catch (const ConfigFault& fault) {
            m_faults.push_back(fault.text);
        }
    }
    [[nodiscard]] const std::vector<std::string>& Faults() const { return m_faults; }

    // Every key of table must be one of known: a misspelt key is an error, not a silent default.
    void OnlyKeys(const toml::table& table, const std::string& prefix, const std::set<std::string>& known) const {
        for (const auto& entry : table) {
            const toml::key& key = entry.first; // a plain reference: clang 14 cannot capture a binding
            if (known.count(std::string(key.str())) == 0)
                Try([&] { Fail(key.source(), prefix + std::string(key.str()), "unknown key"); });
        }
    }

    void String(const toml::table& table, const std::string& prefix, const char* key, std::string* out) const {
        const toml::node* node = table.get(key);
        if (node == nullptr)
            return;
        if (!node->is_string())
            Fail(node->source(), prefix + key, "must be a string");
        const std::string& text = node->as_string()->get();
        // TOML lets "\u0000" and other escapes through: a NUL would cut a topic or a path short
        // where the C libraries read it, and a line break would forge lines in the log.
        for (size_t i = 0; i < text.size(); ++i) {
            // Without the cast, the bytes of a UTF-8 letter would be negative where char is
            // signed, count as below 0x20 and be refused as control characters.
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte < 0x20 || byte == 0x7F) {
                char code[64];
                std::snprintf(code, sizeof code, "control character 0x%02X at byte %zu", byte, i + 1);
                Fail(node->source(), prefix + key, std::string("must not hold a ") + code);
            }
        }
        *out = text;
    }

    void Bool(const toml::table& table, const std::string& prefix, const char* key, bool* out) const {
        const toml::node* node = table.get(key);
        if (node == nullptr)
            return;
        if (!node->is_boolean())
            Fail(node->source(), prefix + key, "must be true or false");
        *out = node->as_boolean()->get();
    }

    void Int(const toml::table& table, const std::string& prefix, const char* key, long long low, long long high,
             int* out) const {
        const toml::node* node = table.get(key);
        if (node == nullptr)
            return;
        if (!node->is_integer())
            Fail(node->source(), prefix + key, "must be a whole number");
        const long long value = node->as_integer()->get();
        // The range is checked in long long, before the value is narrowed. Cast first, 4294967297
        // would become 1 in a 32-bit int and pass as valid.
        if (value < low || value > high)
            Fail(node->source(), prefix + key, std::to_string(value) + " is outside " + std::to_string(low) + ".." +
                                                   std::to_string(high));
        *out = static_cast<int>(value);
    }

    void Number(const toml::table& table, const std::string& prefix, const char* key, double* out) const {
        const toml::node* node = table.get(key);
        if (node == nullptr)
            return;
        // TOML keeps 5 and 5.0 as different types. Both are taken, so nobody has to write a
        // decimal point for a whole limit.
        if (node->is_integer())
            *out = static_cast<double>(node->as_integer()->get());
        else if (node->is_floating_point())
            *out = node->as_floating_point()->get();
        else
            Fail(node->source(), prefix + key, "must be a number");
        // nan compares false with every bound, so a limit of nan would limit nothing.
        if (!std::isfinite(*out))
            Fail(node->source(), prefix + key, "must be a finite number, not nan or inf");
    }

    // Returns null when the section is absent, which callers take as leave the defaults. A key of
    // that name that is not a table is an error.
    const toml::table* Table(const toml::table& table, const char* key) const {
        const toml::node* node = table.get(key);
        if (node == nullptr)
            return nullptr;
        if (!node->is_table())
            Fail(node->source(), key, "must be a table, written [" + std::string(key) + "]");
        return node->as_table();
    }

private:
    std::string m_file;
    mutable std::vector<std::string> m_faults;
};

// One topic level, usable in Home Assistant's identifiers too.
bool TopicLevel(const std::string& text) {
    if (text.empty() || text.size() > 64)
        return false;
    for (const char c : text) {
        // The ranges are spelt out, so the result does not depend on the locale. "hall-2" passes;
        // "hall 2", "hall/2" and any letter outside ASCII do not.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// An MQTT client id may be up to 65535 bytes (libmosquitto's bound); brokers need only take 23,
// and an id longer than this is a mistake in the file, not a name.
constexpr size_t kClientIdMax = 256;
// A prefix, a gateway, a bus and a controller's levels: with names of at most 64 bytes every topic
// the gateway uses stays under 300 bytes, which brokers and their ACLs take without a second look.
constexpr size_t kPrefixMax = 128;

std::string NumberText(double value) {
    char text[32];
    // %g drops trailing zeros, so an error says 10000 where std::to_string would give
    // 10000.000000.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The device a bus path names, so that two paths to one device (a by-id link and the node it
// points at, or the same path twice) are caught: the device number of a character device, else
// the file's identity, else the path itself for a device not plugged in yet.
// A network device is its name as read back (tcp://[::1]:4001 however it was spelt).
std::string DeviceKey(const std::string& path) {
    if (DeviceName network; LooksLikeNetworkDevice(path) && ParseDeviceName(path, &network, nullptr))
        return "network " + DeviceNameText(network);
    struct stat node {};
    if (stat(path.c_str(), &node) != 0)
        return "path " + path;
    if (S_ISCHR(node.st_mode))
        return "device " + std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
    return "file " + std::to_string(node.st_dev) + ":" + std::to_string(node.st_ino);
}

// The parser quotes what it saw, a line break or a control byte of the file included: written
// out as \xHH, so that the error stays one line of the log.
std::string Escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The same range that Reader::String refuses in values. Bytes of 0x80 and above pass
        // through, so UTF-8 in the parser's message stays readable.
        if (byte < 0x20 || byte == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

// A broker written as a URL ("mqtt://broker.lan:1883", "tcp://10.0.0.5") would otherwise be
// refused by what its colons look like ("an IPv6 address", "no port number"): the hint names what
// to write instead. Empty when host is no URL.
std::string UrlHint(const std::string& host) {
    const size_t scheme = host.find("://");
    if (scheme == std::string::npos)
        return {};
    std::string rest = host.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    const std::string tls = host.compare(0, scheme, "mqtts") == 0 || host.compare(0, scheme, "ssl") == 0
                                    ? ", and cafile (or tls_use_os_certs = true) for TLS"
                                    : "";
    BrokerAddress address;
    std::string why;
    if (rest.empty() || !ParseBrokerAddress(rest, 0, &address, &why) || address.host.empty())
        return "'" + host + "' is a URL: write the broker's name or address alone, and its port as port" + tls;
    return "'" + host + "' is a URL: drop '" + host.substr(0, scheme + 3) + "' and write host = \"" + address.host +
           "\"" + (address.port != 0 ? " with port = " + std::to_string(address.port) : std::string()) + tls;
}

// Shown when TopicLevel says no, for the gateway's name and for a bus's name. The limits stand in
// both places, so a change to one needs the same change in the other.
const char* kLevelRule = "must be 1 to 64 letters, digits, '-' or '_' (it is a topic level)";

// ReadReadings reads these keys at three levels: gateway, bus and controller. A new key must be
// added here as well, or OnlyKeys refuses it at all three.
const std::set<std::string> kReadingsKeys = {"publish", "deadband", "heartbeat_s", "interval_ms"};

// The keys of ReadingsConfig in table; what it leaves out stays as *readings came (the level
// above's).
void ReadReadings(const Reader& r, const toml::table& t, const std::string& prefix, ReadingsConfig* readings) {
    if (const toml::node* node = t.get("publish")) {
        r.Try([&] {
            const std::optional<std::string> mode = node->value<std::string>();
            if (!mode || (*mode != "change" && *mode != "every"))
                r.Fail(node->source(), prefix + "publish", "must be \"change\" or \"every\"");
            readings->publish = *mode == "every" ? PublishMode::Every : PublishMode::Change;
        });
    }
    if (t.get("deadband") != nullptr) {
        r.Try([&] {
            double deadband = 0;
            r.Number(t, prefix, "deadband", &deadband);
            if (!(deadband >= 0 && deadband <= 9999))
                r.Fail(t.get("deadband")->source(), prefix + "deadband", "must be 0 to 9999");
            readings->deadband = deadband;
        });
    }
    r.Try([&] { r.Int(t, prefix, "heartbeat_s", 1, 86400, &readings->heartbeatS); });
    r.Try([&] { r.Int(t, prefix, "interval_ms", 0, 3600000, &readings->intervalMs); });
}

// known and the keys of ReadingsConfig.
std::set<std::string> WithReadings(std::set<std::string> known) {
    // The set is taken by value, so adding to it leaves kReadingsKeys and the caller's list as
    // they were.
    known.insert(kReadingsKeys.begin(), kReadingsKeys.end());
    return known;
}

// hall2 for /etc/orvelseries/gateway/hall2.toml: the unit's instance, so that no two gateways
// share a name without anyone writing one.
std::string NameOfFile(const std::string& path) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare file name is
    // taken whole.
    std::string name = path.substr(path.find_last_of('/') + 1);
    // The name must be longer than the ending. A file called just ".toml" keeps its name, which
    // TopicLevel then refuses for the point, instead of becoming an empty name.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0)
        name.resize(name.size() - 5);
    return name;
}

// Empty when the host of a listen address resolves to an address to bind, else the resolver's reason.
std::string UnresolvableHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The addresses found are thrown away: this only tells whether the name resolves. For a host
    // name it may ask a name server, so loading a file with [modbus] can take as long as the
    // resolver does.
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found != nullptr)
        freeaddrinfo(found);
    return status == 0 ? std::string() : "'" + host + "' cannot be resolved: " + gai_strerror(status);
}

// A table's listen = "HOST:PORT": the port required (no service has a default one it may bind),
// the host one that resolves. example and portNote go into the errors.
void ReadListen(const Reader& r, const toml::table& t, const std::string& prefix, const std::string& example,
                const std::string& portNote, std::string* host, int* port, const char* key = "listen") {
    std::string listen;
    r.String(t, prefix, key, &listen);
    if (listen.empty())
        r.Fail(t.get(key) != nullptr ? t.get(key)->source() : t.source(), prefix + key,
               "missing: the address to serve on, e.g. \"" + example + "\"");
    BrokerAddress address;
    std::string why;
    if (!ParseBrokerAddress(listen, 0, &address, &why))
        r.Fail(t.get(key)->source(), prefix + key, why);
    if (address.port == 0)
        r.Fail(t.get(key)->source(), prefix + key,
               "no port in '" + listen + "': write ADDRESS:PORT, e.g. \"" + example + "\"" + portNote);
    // The unit gives the service no CAP_NET_BIND_SERVICE: the bind would fail at start.
    if (address.port < 1024)
        r.Fail(t.get("listen")->source(), prefix + "listen",
               "port " + std::to_string(address.port) +
                   " is below 1024, which the service has no privilege to bind: write a port of 1024 or above, e.g. \"" +
                   example + "\"" + portNote);
    if (const std::string unresolved = UnresolvableHost(address.host); !unresolved.empty())
        r.Fail(t.get(key)->source(), prefix + key, unresolved);
    *host = address.host;
    *port = address.port;
}

void ReadController(const Reader& r, const toml::table& t, const std::string& prefix, ControllerConfig* c) {
    r.OnlyKeys(t, prefix, WithReadings({"address", "name", "unit", "min", "max", "allow_write", "modbus_unit"}));
    // Without its address a controller is none: the caller takes this fault, and the rest of
    // the table is read still.
    std::optional<ConfigFault> noAddress;
    try {
        if (t.get("address") == nullptr)
            r.Fail(t.source(), prefix + "address", "missing (1 to 99)");
        r.Int(t, prefix, "address", 1, 99, &c->address);
    } catch (const ConfigFault& fault) {
        noAddress = fault;
    }
    c->name = FoundController({}, c->address).name; // unless it is named
    r.Try([&] { r.String(t, prefix, "name", &c->name); });
    r.Try([&] { r.String(t, prefix, "unit", &c->unit); });
    r.Try([&] {
        r.Number(t, prefix, "min", &c->min);
        r.Number(t, prefix, "max", &c->max);
        // A sign and four digits hold -1999..9999 at no decimals; each decimal divides both by
        // ten, and the write itself is checked against that once the controller's count is known.
        for (const char* key : {"min", "max"}) {
            const double value = std::string(key) == "min" ? c->min : c->max;
            if (value < kLowestCount || value > kHighestCount)
                r.Fail(t.get(key)->source(), prefix + key,
                       NumberText(value) + " is outside " + std::to_string(kLowestCount) + ".." +
                           std::to_string(kHighestCount) + ", what a controller's four digits hold");
        }
        if (c->min > c->max)
            r.Fail(t.source(), prefix + "min", "is above max");
    });
    r.Try([&] { r.Bool(t, prefix, "allow_write", &c->allowWrite); });
    ReadReadings(r, t, prefix, &c->readings);
    r.Try([&] { r.Int(t, prefix, "modbus_unit", 0, kHighestModbusUnit, &c->modbusUnit); });
    if (noAddress)
        throw *noAddress;
}

// Each controller is one Modbus unit: a unit id given twice would leave one controller unseen.
void CheckUnits(const Reader& r, const toml::node& buses, const std::vector<BusConfig>& read) {
    std::map<int, std::string> owners;
    size_t b = 0;
    // Walks the parsed file and the finished configs side by side: the configs hold the unit ids,
    // the nodes hold the places for the error. Both must keep the file's order, so buses and
    // controllers may not be sorted or dropped before this runs.
    for (const toml::node& bus : *buses.as_array()) {
        const toml::node* list = bus.as_table()->get("controller");
        // A bus that only discovers has no controller list in the file, and the null test skips
        // its loop.
        for (size_t i = 0; list != nullptr && i < read[b].controllers.size(); ++i) {
            const ControllerConfig& c = read[b].controllers[i];
            const std::string owner = "bus " + read[b].name + ", address " + std::to_string(c.address);
            // emplace does not overwrite, so on a clash it still names the first owner, which the
            // message quotes. Unit 0 is exempt and any number of controllers may have it.
            const auto [it, fresh] = owners.emplace(c.UnitId(), owner);
            if (fresh || c.UnitId() == 0)
                continue;
            const toml::table& t = *list->as_array()->get(i)->as_table();
            const std::string prefix = "bus[" + std::to_string(b) + "].controller[" + std::to_string(i) + "].";
            // The error points at modbus_unit where the file gives it, else at the address, which
            // ReadController has made sure is there.
            const bool given = t.get("modbus_unit") != nullptr;
            r.Fail((given ? t.get("modbus_unit") : t.get("address"))->source(), prefix + (given ? "modbus_unit" : "address"),
                   "Modbus unit " + std::to_string(c.UnitId()) + " is already " + it->second +
                       "'s; give one of them another modbus_unit");
        }
        ++b;
    }
}

void ReadBus(const Reader& r, const toml::table& t, const std::string& prefix, BusConfig* b) {
    r.OnlyKeys(t, prefix, WithReadings({"name", "device", "speed", "data", "parity", "stop", "rs485", "timeout_ms",
                                        "spacing_ms", "offline_after", "discover", "discover_minutes", "controller",
                                        "share", "share_writes", "share_clients", "share_idle_s"}));
    r.Try([&] {
        r.String(t, prefix, "name", &b->name);
        if (!TopicLevel(b->name))
            r.Fail(t.get("name") != nullptr ? t.get("name")->source() : t.source(), prefix + "name", kLevelRule);
    });
    r.Try([&] {
        r.String(t, prefix, "device", &b->device);
        if (b->device.empty())
            r.Fail(t.source(), prefix + "device", "missing: the serial device, e.g. /dev/serial/by-id/usb-...-port0");
        if (std::string why; LooksLikeNetworkDevice(b->device) && !ParseDeviceName(b->device, nullptr, &why))
            r.Fail(t.get("device")->source(), prefix + "device", why);
    });
    r.Try([&] {
        r.Int(t, prefix, "speed", 50, 4000000, &b->speed);
        if (!InSpeedTable(static_cast<uint32_t>(b->speed)))
            r.Fail(t.get("speed")->source(), prefix + "speed",
                   std::to_string(b->speed) + " is not one of the controllers' speeds: " + SpeedTableText());
    });
    r.Try([&] { r.Int(t, prefix, "data", 7, 8, &b->data); });
    r.Try([&] {
        std::string parity = "none";
        r.String(t, prefix, "parity", &parity);
        if (parity != "none" && parity != "odd" && parity != "even")
            r.Fail(t.get("parity")->source(), prefix + "parity", "must be \"none\", \"odd\" or \"even\"");
        b->parity = parity == "odd" ? 1 : parity == "even" ? 2 : 0;
    });
    r.Try([&] { r.Int(t, prefix, "stop", 1, 2, &b->stop); });
    r.Try([&] { r.Bool(t, prefix, "rs485", &b->rs485); });
    r.Try([&] { r.Int(t, prefix, "timeout_ms", 1, 60000, &b->timeoutMs); });
    r.Try([&] { r.Int(t, prefix, "spacing_ms", 0, 60000, &b->spacingMs); });
    r.Try([&] { r.Int(t, prefix, "offline_after", 1, 1000, &b->offlineAfter); });
    r.Try([&] { r.Bool(t, prefix, "discover", &b->discover); });
    r.Try([&] { r.Int(t, prefix, "discover_minutes", 1, 10080, &b->discoverMinutes); });
    r.Try([&] {
        if (t.get("share") != nullptr)
            ReadListen(r, t, prefix, "127.0.0.1:7001", "", &b->shareHost, &b->sharePort, "share");
    });
    for (const char* key : {"share_writes", "share_clients", "share_idle_s"}) {
        if (t.get(key) != nullptr && !b->Shared() && t.get("share") == nullptr)
            r.Try([&] {
                r.Fail(t.get(key)->source(), prefix + key, "without share = \"HOST:PORT\" there is nothing to apply it to");
            });
    }
    r.Try([&] { r.Bool(t, prefix, "share_writes", &b->shareWrites); });
    r.Try([&] { r.Int(t, prefix, "share_clients", 1, 64, &b->shareClients); });
    r.Try([&] { r.Int(t, prefix, "share_idle_s", 1, 86400, &b->shareIdleS); });
    ReadReadings(r, t, prefix, &b->readings);
    const toml::node* list = t.get("controller");
    if (list != nullptr && !list->is_array_of_tables()) {
        r.Try([&] { r.Fail(list->source(), prefix + "controller", "must be written [[bus.controller]]"); });
        return;
    }
    const size_t faultsBefore = r.Faults().size();
    if (list != nullptr) {
        std::set<int> seen;
        int i = 0;
        for (const toml::node& node : *list->as_array()) {
            r.Try([&] {
                ControllerConfig c;
                c.readings = b->readings;
                ReadController(r, *node.as_table(), prefix + "controller[" + std::to_string(i++) + "].", &c);
                if (!seen.insert(c.address).second)
                    r.Fail(node.as_table()->get("address")->source(), prefix + "controller.address",
                           "address " + std::to_string(c.address) + " is given twice on this bus");
                b->controllers.push_back(c);
            });
        }
    }
    // Controllers that were written but are wrong have been said already.
    if (b->controllers.empty() && !b->discover && r.Faults().size() == faultsBefore)
        r.Fail(t.source(), prefix + "controller", "no controllers: add [[bus.controller]] tables or discover = true");
}

std::string ReadingsText(const ReadingsConfig& r) {
    std::ostringstream out;
    if (r.publish == PublishMode::Every) {
        out << "publishes every reading";
    } else {
        out << "publishes a reading that moved by more than ";
        if (r.deadband)
            out << *r.deadband;
        else
            out << "one count";
        out << ", and every " << r.heartbeatS << " s";
    }
    // Zero means no interval was asked for, so nothing is said about it.
    if (r.intervalMs > 0)
        out << ", polls at most every " << r.intervalMs << " ms";
    return out.str();
}

// [gateway]: its name (the file's base name unless it names one) and the readings of every bus.
void ReadGateway(const Reader& r, const toml::table& root, const std::string& path, GatewayConfig* c) {
    c->name = NameOfFile(path);
    const toml::table* g = r.Table(root, "gateway");
    if (g != nullptr) {
        r.OnlyKeys(*g, "gateway.", WithReadings({"name"}));
        r.Try([&] { r.String(*g, "gateway.", "name", &c->name); });
        ReadReadings(r, *g, "gateway.", &c->readings);
    }
    if (!TopicLevel(c->name)) {
        if (g != nullptr && g->get("name") != nullptr)
            r.Fail(g->get("name")->source(), "gateway.name", kLevelRule);
        r.Fail(root.source(), "gateway.name",
               "not given, and the file's name '" + c->name + "' is no topic level: give [gateway] name");
    }
}

void ReadMqtt(const Reader& r, const toml::table& m, MqttConfig* mqtt) {
    const std::string p = "mqtt.";
    r.OnlyKeys(m, p, {"host", "port", "client_id", "username", "password_file", "cafile", "capath", "certfile",
                      "keyfile", "tls_version", "insecure", "tls_use_os_certs", "topic_prefix", "discovery_prefix",
                      "ha_status_topic"});
    r.Try([&] {
        std::string host = mqtt->host;
        r.String(m, p, "host", &host);
        if (const std::string hint = UrlHint(host); !hint.empty())
            r.Fail(m.get("host")->source(), p + "host", hint);
        BrokerAddress address;
        std::string why;
        if (!ParseBrokerAddress(host, 1883, &address, &why) || address.host.empty())
            r.Fail(m.get("host")->source(), p + "host", why);
        mqtt->host = address.host;
        mqtt->port = address.port;
    });
    r.Try([&] { r.Int(m, p, "port", 1, 65535, &mqtt->port); });
    for (const auto& [key, value] : {std::pair<const char*, std::string*>{"client_id", &mqtt->clientId},
                                     {"username", &mqtt->username},
                                     {"password_file", &mqtt->passwordFile},
                                     {"cafile", &mqtt->cafile},
                                     {"capath", &mqtt->capath},
                                     {"certfile", &mqtt->certfile},
                                     {"keyfile", &mqtt->keyfile},
                                     {"tls_version", &mqtt->tlsVersion}})
        r.Try([&, key = key, value = value] { r.String(m, p, key, value); });
    r.Try([&] { r.Bool(m, p, "insecure", &mqtt->insecure); });
    r.Try([&] { r.Bool(m, p, "tls_use_os_certs", &mqtt->useOsCerts); });
    if (!mqtt->passwordFile.empty() && mqtt->username.empty())
        r.Try([&] { r.Fail(m.get("password_file")->source(), p + "password_file", "needs username"); });
    // A client certificate is presented with its key: one without the other is refused by TLS
    // only once the gateway connects.
    for (const auto& [given, needs] : {std::pair<const char*, const char*>{"certfile", "keyfile"}, {"keyfile", "certfile"}}) {
        if (m.get(given) != nullptr && m.get(needs) == nullptr)
            r.Try([&, given = given, needs = needs] {
                r.Fail(m.get(given)->source(), p + given,
                       std::string("needs ") + needs + ": the client certificate and its key go together");
            });
    }
    for (const auto& [key, value] : {std::pair<const char*, std::string*>{"topic_prefix", &mqtt->topicPrefix},
                                     {"discovery_prefix", &mqtt->discoveryPrefix},
                                     {"ha_status_topic", &mqtt->haStatusTopic}}) {
        r.Try([&, key = key, value = value] {
            r.String(m, p, key, value);
            const std::string& topic = *value;
            if (topic.empty() || topic.find_first_of("+#") != std::string::npos || topic.front() == '/' ||
                topic.back() == '/' || topic.find("//") != std::string::npos)
                r.Fail(m.get(key) != nullptr ? m.get(key)->source() : m.source(), p + key,
                       "must be a topic without '+', '#', an empty level or a leading or trailing '/'");
            if (topic.size() > kPrefixMax)
                r.Fail(m.get(key)->source(), p + key,
                       "is " + std::to_string(topic.size()) + " bytes long; at most " + std::to_string(kPrefixMax) +
                           ", so that every topic under it stays a few hundred bytes");
        });
    }
    for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"username", mqtt->username},
                                     {"client_id", mqtt->clientId}}) {
        if (value.size() > kClientIdMax)
            r.Try([&, key = key, size = value.size()] {
                r.Fail(m.get(key)->source(), p + key,
                       "is " + std::to_string(size) + " bytes long; at most " + std::to_string(kClientIdMax));
            });
    }
}

void ReadModbus(const Reader& r, const toml::table& m, ModbusConfig* modbus) {
    const std::string p = "modbus.";
    r.OnlyKeys(m, p, {"listen", "max_clients", "idle_timeout_s"});
    // Modbus's own port 502 needs a capability the service does not have: no default.
    r.Try([&] {
        ReadListen(r, m, p, "127.0.0.1:1502", " (port 502 needs a privilege the service does not have)",
                   &modbus->host, &modbus->port);
    });
    modbus->enabled = true;
    r.Try([&] { r.Int(m, p, "max_clients", 1, 1000, &modbus->maxClients); });
    r.Try([&] { r.Int(m, p, "idle_timeout_s", 1, 86400, &modbus->idleTimeoutS); });
}

void ReadHttp(const Reader& r, const toml::table& h, HttpConfig* http) {
    r.OnlyKeys(h, "http.", {"listen"});
    r.Try([&] { ReadListen(r, h, "http.", "127.0.0.1:8080", "", &http->host, &http->port); });
    http->enabled = true;
}

// [[bus]], each with the gateway's readings unless it says otherwise: names and devices unique,
// and with Modbus on, every controller's unit too.
void ReadBuses(const Reader& r, const toml::node& buses, GatewayConfig* c) {
    if (!buses.is_array_of_tables())
        r.Fail(buses.source(), "bus", "must be written [[bus]]");
    std::set<std::string> names;
    std::map<std::string, std::string> devices; // DeviceKey -> the bus that has it
    std::map<int, std::string> shares;          // share port -> the bus that has it
    int i = 0;
    const size_t faultsBefore = r.Faults().size();
    for (const toml::node& node : *buses.as_array()) {
        BusConfig b;
        b.readings = c->readings;
        const std::string prefix = "bus[" + std::to_string(i++) + "].";
        ReadBus(r, *node.as_table(), prefix, &b);
        r.Try([&] {
            if (!b.name.empty() && !names.insert(b.name).second)
                r.Fail(node.as_table()->get("name")->source(), prefix + "name", "'" + b.name + "' is given twice");
        });
        // Two buses on one line would each find it held by the other, for ever.
        r.Try([&] {
            if (b.device.empty())
                return;
            if (const auto [it, fresh] = devices.emplace(DeviceKey(b.device), b.name); !fresh)
                r.Fail(node.as_table()->get("device")->source(), prefix + "device",
                       "'" + b.device + "' is the device of bus " + it->second + " already");
        });
        // One port serves one listener: the second could never be bound.
        r.Try([&] {
            if (!b.Shared())
                return;
            const toml::source_region& where = node.as_table()->get("share")->source();
            if (const auto [it, fresh] = shares.emplace(b.sharePort, b.name); !fresh)
                r.Fail(where, prefix + "share",
                       "port " + std::to_string(b.sharePort) + " is the share of bus " + it->second + " already");
            const bool modbus = c->modbus.enabled && c->modbus.port == b.sharePort;
            if (modbus || (c->http.enabled && c->http.port == b.sharePort))
                r.Fail(where, prefix + "share",
                       BrokerText(b.shareHost, b.sharePort) + ": port " + std::to_string(b.sharePort) + " is the " +
                           (modbus ? "Modbus" : "HTTP") + " listener's already");
        });
        c->buses.push_back(std::move(b));
    }
    // Units follow the buses' controllers one for one; with a fault among them they cannot be told.
    if (c->modbus.enabled && r.Faults().size() == faultsBefore)
        CheckUnits(r, buses, c->buses);
}

} // namespace

// The file at path, or text named path when text is given.
static bool ReadConfig(const std::string& path, const std::string* text, bool busesOptional, GatewayConfig* config,
                       std::string* error) {
    GatewayConfig c;
    c.file = path;
    std::string contents;
    if (text == nullptr) {
        if (!ReadPlainFile(path, &contents, error))
            return false;
        text = &contents;
    }
    try {
        const toml::table root = toml::parse(*text, path);
        const Reader r(path);
        r.OnlyKeys(root, "", {"gateway", "mqtt", "modbus", "http", "homeassistant", "bus"});
        // Each table read on its own, so that every mistake of the file is said in one run.
        r.Try([&] { ReadGateway(r, root, path, &c); });
        r.Try([&] {
            if (const toml::table* m = r.Table(root, "mqtt"))
                ReadMqtt(r, *m, &c.mqtt);
        });
        r.Try([&] {
            if (const toml::table* m = r.Table(root, "modbus"))
                ReadModbus(r, *m, &c.modbus);
        });
        r.Try([&] {
            if (const toml::table* h = r.Table(root, "http"))
                ReadHttp(r, *h, &c.http);
        });
        r.Try([&] {
            if (const toml::table* ha = r.Table(root, "homeassistant")) {
                r.OnlyKeys(*ha, "homeassistant.", {"discovery"});
                r.Bool(*ha, "homeassistant.", "discovery", &c.homeAssistant.discovery);
            }
        });
        const toml::node* buses = root.get("bus");
        r.Try([&] {
            if (buses != nullptr)
                ReadBuses(r, *buses, &c);
        });
        if (buses == nullptr && !busesOptional)
            r.Try([&] { r.Fail(root.source(), "bus", "no buses: add a [[bus]] table"); });
        if (!r.Faults().empty()) {
            error->clear();
            for (const std::string& fault : r.Faults())
                *error += (error->empty() ? "" : "\n") + fault;
            return false;
        }
    } catch (const toml::parse_error& e) {
        *error = path + ":" + std::to_string(e.source().begin.line) + ":" + std::to_string(e.source().begin.column) +
                 ": " + Escaped(e.description());
        return false;
    } catch (const ConfigFault& fault) {
        *error = fault.text;
        return false;
    }
    *config = std::move(c);
    return true;
}

bool LoadConfig(const std::string& path, bool busesOptional, GatewayConfig* config, std::string* error) {
    return ReadConfig(path, nullptr, busesOptional, config, error);
}

bool LoadConfigText(const std::string& text, const std::string& name, bool busesOptional, GatewayConfig* config,
                    std::string* error) {
    return ReadConfig(name, &text, busesOptional, config, error);
}

// Makes the config for an address the file does not describe. The name has the form of
// ReadController's fallback and the readings are the bus's; the rest stays at ControllerConfig's
// defaults.
ControllerConfig FoundController(const BusConfig& bus, int address) {
    ControllerConfig c;
    c.address = address;
    char name[32];
    std::snprintf(name, sizeof name, "Controller %02d", address);
    c.name = name;
    c.readings = bus.readings;
    return c;
}

std::string DefaultClientId(const std::string& gatewayName) {
    // The gateway's name is part of the id because a broker drops the connected client when
    // another arrives with the same id. Two gateways with one fixed id would keep throwing each
    // other off.
    return "orvel-gateway-" + gatewayName;
}

std::string DescribeConfig(const GatewayConfig& c) {
    std::ostringstream out;
    out << "gateway " << c.name << "\n";
    out << "MQTT broker " << BrokerText(c.mqtt.host, c.mqtt.port)
        << (c.mqtt.cafile.empty() && c.mqtt.capath.empty() && !c.mqtt.useOsCerts ? "" : " (TLS)") << " as client "
        << (c.mqtt.clientId.empty() ? DefaultClientId(c.name) : c.mqtt.clientId) << ", topics "
        << c.mqtt.topicPrefix << "/" << c.name << "/BUS/ADDR/..., status " << c.mqtt.topicPrefix << "/" << c.name
        << "/status, discovery under " << c.mqtt.discoveryPrefix << "/COMPONENT/" << c.name << "/\n";
    if (c.http.enabled)
        out << "HTTP on " << BrokerText(c.http.host, c.http.port) << ": the status page at /, /metrics, /status.json\n";
    if (c.modbus.enabled) {
        out << "Modbus TCP on " << BrokerText(c.modbus.host, c.modbus.port) << ", at most " << c.modbus.maxClients
            << " clients, closed after " << c.modbus.idleTimeoutS << " s without a request\n";
        std::map<int, std::pair<std::string, int>> units;
        for (const BusConfig& b : c.buses) {
            for (const ControllerConfig& ctl : b.controllers) {
                if (ctl.UnitId() > 0)
                    units.emplace(ctl.UnitId(), std::make_pair(b.name, ctl.address));
            }
        }
        for (const auto& [unit, where] : units) {
            char line[96];
            std::snprintf(line, sizeof line, "  Modbus unit %d: bus %s, address %02d\n", unit, where.first.c_str(),
                          where.second);
            out << line;
        }
    }
    else
        out << "Modbus TCP off\n";
    for (const BusConfig& b : c.buses) {
        out << "bus " << b.name << ": " << b.device << " " << b.speed << " " << b.data
            << (b.parity == 1 ? "O" : b.parity == 2 ? "E" : "N") << b.stop << (b.rs485 ? " rs485" : "");
        if (b.timeoutMs > 0)
            out << ", first-byte timeout " << b.timeoutMs << " ms";
        if (b.spacingMs > 0)
            out << ", requests at least " << b.spacingMs << " ms apart";
        out << ", offline after " << b.offlineAfter << " unanswered\n";
        if (b.Shared())
            out << "  shared on " << BrokerText(b.shareHost, b.sharePort) << " with at most " << b.shareClients
                << " clients, " << (b.shareWrites ? "reads and writes" : "reads only") << ", a client closed after "
                << b.shareIdleS << " s without a request\n";
        out << "  " << ReadingsText(b.readings) << "\n";
        if (b.discover)
            out << "  discovers 01..99 at start and every " << b.discoverMinutes << " minutes\n";
        for (const ControllerConfig& ctl : b.controllers) {
            char line[64];
            std::snprintf(line, sizeof line, "  %02d ", ctl.address);
            out << line << ctl.name << " [" << ctl.unit << "]"
                << (ctl.allowWrite ? " SV writable " : " read only");
            if (ctl.allowWrite)
                out << ctl.min << ".." << ctl.max;
            if (ctl.readings != b.readings)
                out << ", " << ReadingsText(ctl.readings);
            out << "\n";
        }
    }
    return out.str();
}

// Replaces whatever buses the config had. None of ReadConfig's checks run on the result, so the
// names, limits and units written here must keep those rules by themselves.
void AddDemoBuses(GatewayConfig* config, const std::string& device1, const std::string& device2) {
    config->buses.clear();
    BusConfig one;
    one.name = "demo1";
    one.device = device1;
    // Taken from the gateway level, as for a bus in a file, so [gateway] keys such as heartbeat_s
    // hold for the demo too.
    one.readings = config->readings;
    for (const int address : {1, 3, 5, 12}) {
        ControllerConfig c;
        c.address = address;
        char name[32];
        std::snprintf(name, sizeof name, "Demo oven %02d", address);
        c.name = name;
        // Address 1 on demo1 is the one demo controller that accepts a write; the second bus
        // switches it off for its copy below.
        c.allowWrite = address == 1;
        c.min = 0;
        c.max = 300;
        c.readings = config->readings;
        one.controllers.push_back(c);
    }
    BusConfig two = one;
    two.name = "demo2";
    two.device = device2;
    // The copy has addresses 1, 3, 5 and 12; cutting it to three drops 12.
    two.controllers.resize(3);
    for (ControllerConfig& c : two.controllers) {
        c.allowWrite = false;
        // Gives units 101, 103 and 105. This config does not pass through CheckUnits, so nothing
        // else would catch a clash with demo1.
        c.modbusUnit = 100 + c.address; // the same addresses as demo1's: units of their own
    }
    config->buses = {one, two};
}
