// SPDX-License-Identifier: GPL-3.0-or-later
#include "config_changes.h"
#include "topic_layout.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "broker_address.h"

namespace {

// The quotes show where a value begins and ends, so an empty string reads as "" in the log instead
// of vanishing. Nothing inside is escaped.
std::string Text(const std::string& s) {
    return "\"" + s + "\"";
}
std::string Text(int n) {
    return std::to_string(n);
}
std::string Text(bool b) {
    return b ? "true" : "false";
}
// %g drops trailing zeros: 0.5 prints as 0.5 and 9999.0 as 9999, where std::to_string would give
// 0.500000. Six significant digits with sign and exponent fit well within the buffer.
std::string Text(double d) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", d);
    return text;
}

// An empty optional also compares unequal to one holding 0, so a deadband going from unset to 0 is
// logged as none -> 0.
std::string Text(const std::optional<double>& d) {
    return d ? Text(*d) : std::string("none");
}
std::string Text(PublishMode mode) {
    return mode == PublishMode::Every ? "\"every\"" : "\"change\"";
}

// Adds "WHERE KEY WAS -> IS" to lines when the two differ; says whether they did.
class Differences {
public:
    // Keeps a reference, so the vector must outlive this object. Callers also push whole sentences
    // into the same vector; all of it lands in call order.
    explicit Differences(std::vector<std::string>& lines) : m_lines(lines) {}
    template <typename T>
    bool operator()(const std::string& where, const char* key, const T& was, const T& is) {
        if (was == is)
            return false;
        m_lines.push_back(where + key + " " + Text(was) + " -> " + Text(is));
        return true;
    }

private:
    std::vector<std::string>& m_lines;
};

bool CompareReadings(Differences& differ, const std::string& where, const ReadingsConfig& a, const ReadingsConfig& b) {
    // |= evaluates its right side each time, so all four keys get their line; || would stop at the
    // first difference and leave the rest out of the log.
    bool changed = false;
    changed |= differ(where, "publish", a.publish, b.publish);
    changed |= differ(where, "deadband", a.deadband, b.deadband);
    changed |= differ(where, "heartbeat_s", a.heartbeatS, b.heartbeatS);
    changed |= differ(where, "interval_ms", a.intervalMs, b.intervalMs);
    return changed;
}

// Every key of a bus but its name and its controllers; true when any differs.
bool CompareLine(Differences& differ, const std::string& where, const BusConfig& a, const BusConfig& b) {
    bool changed = false;
    changed |= differ(where, "device", a.device, b.device);
    changed |= differ(where, "speed", a.speed, b.speed);
    changed |= differ(where, "data", a.data, b.data);
    const char* const parities[] = {"none", "odd", "even"};
    // The clamp keeps an out-of-range parity from indexing past the table. The words become
    // std::string because with plain C strings == would compare pointers and Text would pick its
    // bool overload, logging true -> true.
    changed |= differ(where, "parity", std::string(parities[std::clamp(a.parity, 0, 2)]),
                      std::string(parities[std::clamp(b.parity, 0, 2)]));
    changed |= differ(where, "stop", a.stop, b.stop);
    changed |= differ(where, "rs485", a.rs485, b.rs485);
    changed |= differ(where, "timeout_ms", a.timeoutMs, b.timeoutMs);
    changed |= differ(where, "spacing_ms", a.spacingMs, b.spacingMs);
    changed |= differ(where, "offline_after", a.offlineAfter, b.offlineAfter);
    changed |= differ(where, "discover", a.discover, b.discover);
    changed |= differ(where, "discover_minutes", a.discoverMinutes, b.discoverMinutes);
    // Host and port are reported as one value, and a bus without a host is "none" whatever its
    // port. A port changed on an unshared bus thus gives no line here; CompareConfigs still
    // notices it by comparing the whole structs.
    const auto share = [](const BusConfig& bus) {
        return bus.Shared() ? BrokerText(bus.shareHost, bus.sharePort) : std::string("none");
    };
    changed |= differ(where, "share", share(a), share(b));
    changed |= differ(where, "share_writes", a.shareWrites, b.shareWrites);
    changed |= differ(where, "share_clients", a.shareClients, b.shareClients);
    changed |= differ(where, "share_idle_s", a.shareIdleS, b.shareIdleS);
    changed |= CompareReadings(differ, where, a.readings, b.readings);
    return changed;
}

// Matches controllers by address in two passes: the old list yields removals and changed keys, the
// new one additions. Moving a controller from address 3 to 4 therefore reads as one removed and
// one added.
bool CompareControllers(std::vector<std::string>& lines, const std::string& where, const BusConfig& a,
                        const BusConfig& b) {
    Differences differ(lines);
    bool changed = false;
    // Returns a pointer into the bus's own vector, null when the address is not there; it is good
    // as long as that configuration is left alone.
    const auto find = [](const BusConfig& bus, int address) {
        const auto it = std::find_if(bus.controllers.begin(), bus.controllers.end(),
                                     [address](const ControllerConfig& c) { return c.address == address; });
        return it == bus.controllers.end() ? nullptr : &*it;
    };
    for (const ControllerConfig& was : a.controllers) {
        const ControllerConfig* is = find(b, was.address);
        const std::string who = where + "controller " + AddressText(was.address);
        if (is == nullptr) {
            lines.push_back(who + " removed");
            changed = true;
            continue;
        }
        if (was.name != is->name) {
            lines.push_back(who + " renamed " + Text(was.name) + " -> " + Text(is->name));
            changed = true;
        }
        changed |= differ(who + " ", "unit", was.unit, is->unit);
        changed |= differ(who + " ", "min", was.min, is->min);
        changed |= differ(who + " ", "max", was.max, is->max);
        changed |= differ(who + " ", "allow_write", was.allowWrite, is->allowWrite);
        // Compares the unit in effect, not the stored field: at address 5, going from -1 to an
        // explicit 5 gives 5 on both sides and no line. The structs still differ, so
        // CompareConfigs restarts the bus and logs it as changed if nothing else was said.
        changed |= differ(who + " ", "modbus_unit", was.UnitId(), is->UnitId());
        // A controller that takes its bus's settings changes with them, said once for the bus.
        if (!(was.readings == a.readings && is->readings == b.readings))
            changed |= CompareReadings(differ, who + " ", was.readings, is->readings);
    }
    for (const ControllerConfig& is : b.controllers) {
        if (find(a, is.address) == nullptr) {
            lines.push_back(where + "controller " + AddressText(is.address) + " added (" + Text(is.name) + ")");
            changed = true;
        }
    }
    return changed;
}

const BusConfig* Named(const std::vector<BusConfig>& buses, const std::string& name) {
    const auto it = std::find_if(buses.begin(), buses.end(), [&name](const BusConfig& b) { return b.name == name; });
    return it == buses.end() ? nullptr : &*it;
}

// Serves ModbusConfig and HttpConfig alike, which share enabled, host and port. A disabled
// listener is "off" whatever its address, so editing the address of one that stays off counts as
// no change.
template <class Listener>
std::string Listen(const Listener& m) {
    return m.enabled ? Text(BrokerText(m.host, m.port)) : std::string("off");
}

} // namespace

// Reload does nothing when lines stays empty, so a difference that must take effect needs a line
// as well as a flag. That is why whole structs are compared after the single keys.
ConfigChanges CompareConfigs(const GatewayConfig& old, const GatewayConfig& now) {
    ConfigChanges c;
    Differences differ(c.lines);

    const bool renamedGateway = differ("gateway.", "name", old.name, now.name);
    CompareReadings(differ, "gateway.", old.readings, now.readings); // what buses take: they say it too
    const MqttConfig& a = old.mqtt;
    const MqttConfig& b = now.mqtt;
    bool mqtt = false;
    mqtt |= differ("mqtt.", "host", a.host, b.host);
    mqtt |= differ("mqtt.", "port", a.port, b.port);
    mqtt |= differ("mqtt.", "client_id", a.clientId, b.clientId);
    mqtt |= differ("mqtt.", "username", a.username, b.username);
    mqtt |= differ("mqtt.", "password_file", a.passwordFile, b.passwordFile);
    mqtt |= differ("mqtt.", "cafile", a.cafile, b.cafile);
    mqtt |= differ("mqtt.", "capath", a.capath, b.capath);
    mqtt |= differ("mqtt.", "certfile", a.certfile, b.certfile);
    mqtt |= differ("mqtt.", "keyfile", a.keyfile, b.keyfile);
    mqtt |= differ("mqtt.", "tls_version", a.tlsVersion, b.tlsVersion);
    mqtt |= differ("mqtt.", "insecure", a.insecure, b.insecure);
    mqtt |= differ("mqtt.", "tls_use_os_certs", a.useOsCerts, b.useOsCerts);
    // Kept apart from mqtt because a new prefix does more than renew the broker connection:
    // further down it also puts otherwise equal buses into restartedBuses.
    const bool topics = differ("mqtt.", "topic_prefix", a.topicPrefix, b.topicPrefix);
    mqtt |= topics;
    mqtt |= differ("mqtt.", "discovery_prefix", a.discoveryPrefix, b.discoveryPrefix);
    // haStatusTopic is such a key: it is caught here when it alone changes in this section.
    if (!mqtt && !(a == b)) {
        c.lines.push_back("mqtt: changed"); // a key not named above
        mqtt = true;
    }
    c.broker = mqtt || renamedGateway;

    // "off" takes part in the comparison, so turning Modbus on or off counts as well. A new server
    // is then built from the whole section, and max_clients and idle_timeout_s get no lines of
    // their own.
    if (Listen(old.modbus) != Listen(now.modbus)) {
        c.lines.push_back("modbus.listen " + Listen(old.modbus) + " -> " + Listen(now.modbus));
        c.modbusListen = true;
    } else if (now.modbus.enabled && !(old.modbus == now.modbus)) {
        // Compared first and kept in a variable, so that both keys are logged when both differ.
        const bool clients = differ("modbus.", "max_clients", old.modbus.maxClients, now.modbus.maxClients);
        if (!differ("modbus.", "idle_timeout_s", old.modbus.idleTimeoutS, now.modbus.idleTimeoutS) && !clients)
            c.lines.push_back("modbus: changed"); // a key not named above
        c.modbusSettings = true;
    }

    differ("homeassistant.", "discovery", old.homeAssistant.discovery, now.homeAssistant.discovery);
    if (Listen(old.http) != Listen(now.http)) {
        c.lines.push_back("http.listen " + Listen(old.http) + " -> " + Listen(now.http));
        c.httpListen = true;
    }

    // Old buses whose names are gone, and which of them a new name took over by its device.
    std::vector<const BusConfig*> gone;
    for (const BusConfig& was : old.buses) {
        if (Named(now.buses, was.name) == nullptr)
            gone.push_back(&was);
    }
    std::vector<const BusConfig*> renamedFrom;
    for (const BusConfig& is : now.buses) {
        const BusConfig* was = Named(old.buses, is.name);
        if (was == nullptr) {
            // Entries already claimed are null and skipped, so an old bus goes to one new name at
            // most, the first in the new file's order. Example: line1 gone from /dev/ttyUSB0 and
            // line2 new on it gives "bus line1 renamed to line2", line2 in startedBuses and line1
            // in stoppedBuses.
            const auto same = std::find_if(gone.begin(), gone.end(),
                                           [&is](const BusConfig* g) { return g != nullptr && g->device == is.device; });
            if (same != gone.end()) {
                c.lines.push_back("bus " + (*same)->name + " renamed to " + is.name);
                renamedFrom.push_back(*same);
                // The results are ignored: a renamed bus is started afresh whatever differs, and
                // both calls are made for their log lines.
                CompareLine(differ, "bus " + is.name + ": ", **same, is);
                CompareControllers(c.lines, "bus " + is.name + ": ", **same, is);
                *same = nullptr;
            } else {
                const size_t n = is.controllers.size();
                c.lines.push_back("bus " + is.name + " added (" + std::to_string(n) + (n == 1 ? " controller" : " controllers") +
                                  " on " + is.device + ")");
            }
            c.startedBuses.push_back(is.name);
            continue;
        }
        const std::string where = "bus " + is.name + ": ";
        const bool line = CompareLine(differ, where, *was, is);
        const bool controllers = CompareControllers(c.lines, where, *was, is);
        // Controllers listed in another order are one such case: the vectors differ although
        // neither comparison found anything to say.
        if (!line && !controllers && !(*was == is))
            c.lines.push_back(where + "changed"); // a key not named above: restarted all the same
        // A bus publishes under the gateway's name: a new name or prefix restarts every bus.
        (*was == is && !topics && !renamedGateway ? c.keptBuses : c.restartedBuses).push_back(is.name);
    }
    for (const BusConfig& was : old.buses) {
        const bool renamed = std::find(renamedFrom.begin(), renamedFrom.end(), &was) != renamedFrom.end();
        if (Named(now.buses, was.name) != nullptr)
            continue;
        // A renamed bus has its line already, yet its old name still goes to stoppedBuses, as the
        // running poller is known by that name.
        if (!renamed)
            c.lines.push_back("bus " + was.name + " removed");
        c.stoppedBuses.push_back(was.name);
    }
    return c;
}
