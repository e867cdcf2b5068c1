// SPDX-License-Identifier: GPL-3.0-or-later
#include "discovery.h"

#include <nlohmann/json.hpp>

#include "broker_address.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

using nlohmann::ordered_json;

// The object of the SV sensor beside a number: no '_' in it, as BusOf reads the item after the last.
constexpr const char* kSvBeside = "sv-reading";

} // namespace

bool TemperatureUnit(const std::string& unit) {
    return unit == "°C" || unit == "°F" || unit == "K";
}

Discovery::Discovery(const GatewayConfig& config)
    : m_name(config.name), m_prefix(config.mqtt.discoveryPrefix), m_topics(config.mqtt.topicPrefix, config.name),
      m_statusPage(config.http.enabled ? "http://" + BrokerText(config.http.host, config.http.port) + "/" : std::string()) {}

ordered_json Discovery::Origin() {
    return {{"name", "orvel-gateway"}, {"sw_version", ORVEL_VERSION}};
}

void Discovery::StatusPage(ordered_json& device) const {
    if (!m_statusPage.empty())
        device["configuration_url"] = m_statusPage;
}

std::string Discovery::ConfigTopic(const char* component, const std::string& bus, int address, const char* item) const {
    // An object id of BUS_ADDR_ITEM is one bus's alone: the address is two digits and the item
    // one of a few words, so no other bus name can end up with the same text.
    return m_prefix + "/" + component + "/" + m_name + "/" + bus + "_" + AddressText(address) + "_" + item + "/config";
}

RetainedMessage Discovery::Gateway() const {
    const std::string id = "orvelseries:" + m_name;
    ordered_json e;
    e["name"] = "Gateway " + m_name;
    e["unique_id"] = id + ":status";
    e["state_topic"] = m_topics.Status();
    e["payload_on"] = "online";
    e["payload_off"] = "offline";
    e["device_class"] = "connectivity";
    e["device"] = {{"identifiers", {id}},
                   {"name", "OrvelSeries gateway " + m_name},
                   {"model", "orvel-gateway"},
                   {"sw_version", ORVEL_VERSION}};
    StatusPage(e["device"]);
    e["origin"] = Origin();
    return {m_prefix + "/binary_sensor/" + m_name + "/status/config", e.dump()};
}

bool Discovery::WritableRange(const ControllerConfig& c, int decimals, int* lowCount, int* highCount) {
    const double scale = std::pow(10.0, decimals);
    // A configured bound between two counts admits only the counts inside it, as writes do.
    const double low = std::max(std::ceil(c.min * scale - 1e-6), static_cast<double>(kLowestCount));
    const double high = std::min(std::floor(c.max * scale + 1e-6), static_cast<double>(kHighestCount));
    *lowCount = static_cast<int>(low);
    *highCount = static_cast<int>(high);
    return low < high;
}

std::vector<RetainedMessage> Discovery::Controller(const std::string& bus, const ControllerConfig& c, int decimals,
                                                   int heartbeatS) const {
    const std::string id = "orvelseries:" + m_name + ":" + bus + ":" + AddressText(c.address);
    ordered_json device = {{"identifiers", {id}},
                           {"name", c.name},
                           {"model", "bus " + bus + ", address " + AddressText(c.address)},
                           {"via_device", "orvelseries:" + m_name}};
    StatusPage(device);
    // Both must say online: the controller answers, and the gateway standing behind it is there.
    const ordered_json availability = ordered_json::array(
        {{{"topic", m_topics.Controller(bus, c.address, "availability")}}, {{"topic", m_topics.Status()}}});
    const auto entity = [&](const char* name, const char* item) {
        ordered_json e;
        e["name"] = name;
        e["unique_id"] = id + ":" + item;
        e["state_topic"] = m_topics.Controller(bus, c.address, item);
        e["value_template"] = "{{ value_json.value }}";
        e["unit_of_measurement"] = c.unit;
        if (TemperatureUnit(c.unit))
            e["device_class"] = "temperature";
        e["availability"] = availability;
        e["availability_mode"] = "all";
        e["device"] = device;
        e["origin"] = Origin();
        return e;
    };
    // The unique id's last part: an SV sensor beside a number takes one of its own.
    const auto sensor = [&](const char* name, const char* item, const char* object) {
        ordered_json e = entity(name, item);
        e["unique_id"] = id + ":" + object;
        e["state_class"] = "measurement";
        e["expire_after"] = 2 * heartbeatS; // one heartbeat may be lost on the way
        if (decimals >= 0)
            e["suggested_display_precision"] = decimals;
        // The reading's time and decimal count beside its value.
        e["json_attributes_topic"] = e["state_topic"];
        e["json_attributes_template"] = "{{ {'time': value_json.time, 'decimals': value_json.decimals} | tojson }}";
        return RetainedMessage{ConfigTopic("sensor", bus, c.address, object), e.dump()};
    };

    const std::string numberTopic = ConfigTopic("number", bus, c.address, "sv");
    const std::string svSensorTopic = ConfigTopic("sensor", bus, c.address, "sv");
    const std::string svBesideTopic = ConfigTopic("sensor", bus, c.address, kSvBeside);
    std::vector<RetainedMessage> messages{sensor("PV", "pv", "pv")};
    int low = 0;
    int high = 0;
    if (c.allowWrite && decimals < 0) {
        // The number comes with the first answer; whatever SV entity was published before stays
        // until then, so that Home Assistant keeps it (and its history) across a restart.
    } else if (c.allowWrite && WritableRange(c, decimals, &low, &high)) {
        const double scale = std::pow(10.0, decimals);
        ordered_json e = entity("SV", "sv");
        e["command_topic"] = m_topics.Controller(bus, c.address, "sv/set");
        e["min"] = low / scale;
        e["max"] = high / scale;
        e["step"] = 1 / scale;
        e["mode"] = "box";
        messages.push_back({numberTopic, e.dump()});
        // Home Assistant drops a number's state outside min..max: the SV the controller holds is
        // shown by a sensor beside it, whatever its value.
        // shown by a sensor beside it, whatever its value. It has an entity of its own, so that
        // the SV's entity stays one kind at a time.
        messages.push_back(sensor("SV reading", "sv", kSvBeside));
        messages.push_back({svSensorTopic, ""});
    } else {
        // Read only, or writable nowhere the controller can go: shown, not offered.
        messages.push_back(sensor("SV", "sv", "sv"));
        messages.push_back({numberTopic, ""});
        messages.push_back({svBesideTopic, ""});
    }
    return messages;
}

std::vector<std::string> Discovery::ControllerTopics(const std::string& bus, int address) const {
    return {ConfigTopic("sensor", bus, address, "pv"), ConfigTopic("sensor", bus, address, "sv"),
            ConfigTopic("number", bus, address, "sv"), ConfigTopic("sensor", bus, address, kSvBeside)};
}

std::optional<std::string_view> Discovery::BusOf(std::string_view topic) const {
    constexpr std::string_view kTail = "/config";
    if (topic.substr(0, m_prefix.size() + 1) != m_prefix + "/" || topic.size() < kTail.size() ||
        topic.substr(topic.size() - kTail.size()) != kTail)
        return std::nullopt;
    std::string_view rest = topic.substr(m_prefix.size() + 1, topic.size() - m_prefix.size() - 1 - kTail.size());
    const size_t component = rest.find('/'); // COMPONENT/GATEWAY/OBJECT
    if (component == std::string_view::npos)
        return std::nullopt;
    rest.remove_prefix(component + 1);
    if (rest.substr(0, m_name.size() + 1) != m_name + "/")
        return std::nullopt;
    const std::string_view object = rest.substr(m_name.size() + 1); // BUS_ADDR_ITEM
    const size_t item = object.rfind('_');
    if (object.find('/') != std::string_view::npos || item == std::string_view::npos || item < 4)
        return std::nullopt;
    const std::string_view address = object.substr(item - 3, 3); // "_NN"
    if (address[0] != '_' || address[1] < '0' || address[1] > '9' || address[2] < '0' || address[2] > '9')
        return std::nullopt;
    return object.substr(0, item - 3);
}
