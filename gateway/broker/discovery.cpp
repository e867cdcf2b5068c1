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
// The objects of a controller's diagnostic entities, and of a bus's line (BUS_bus-line: no
// controller has that item, so BusOf tells it from BUS_ADDR_ITEM by the item alone).
constexpr const char* kAnswerTime = "answer-time";
constexpr const char* kErrorShare = "error-share";
constexpr const char* kLastWrite = "last-write";
constexpr const char* kBusLine = "bus-line";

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

    // Diagnostics from the controller's health topic. Only the gateway's status makes them
    // unavailable: a silent controller is when its answer time and errors matter most.
    const std::string health = m_topics.Controller(bus, c.address, "health");
    const auto diagnostic = [&](const char* name, const char* object, const char* field) {
        ordered_json e;
        e["name"] = name;
        e["unique_id"] = id + ":" + object;
        e["state_topic"] = health;
        // null in the JSON renders as None, which Home Assistant takes for "unknown".
        e["value_template"] = std::string("{{ value_json.") + field + " }}";
        e["entity_category"] = "diagnostic";
        e["availability_topic"] = m_topics.Status();
        e["device"] = device;
        e["origin"] = Origin();
        return e;
    };
    ordered_json answer = diagnostic("Answer time", kAnswerTime, "answer_ms");
    answer["device_class"] = "duration";
    answer["unit_of_measurement"] = "ms";
    answer["state_class"] = "measurement";
    answer["suggested_display_precision"] = 1;
    messages.push_back({ConfigTopic("sensor", bus, c.address, kAnswerTime), answer.dump()});
    ordered_json errors = diagnostic("Error share", kErrorShare, "error_share");
    errors["unit_of_measurement"] = "%";
    errors["state_class"] = "measurement";
    errors["suggested_display_precision"] = 1;
    messages.push_back({ConfigTopic("sensor", bus, c.address, kErrorShare), errors.dump()});
    // A controller that takes no writes has no last write to show.
    const std::string lastWriteTopic = ConfigTopic("sensor", bus, c.address, kLastWrite);
    messages.push_back({lastWriteTopic, c.allowWrite ? diagnostic("Last write", kLastWrite, "last_write").dump() : ""});
    return messages;
}

RetainedMessage Discovery::Bus(const std::string& bus) const {
    const std::string id = "orvelseries:" + m_name;
    ordered_json e;
    e["name"] = "Bus " + bus + " line";
    e["unique_id"] = id + ":" + bus + ":line";
    e["state_topic"] = m_topics.Bus(bus, "line");
    e["value_template"] = "{{ 'ON' if value_json.line == 'open' else 'OFF' }}";
    e["device_class"] = "connectivity";
    e["entity_category"] = "diagnostic";
    e["availability_topic"] = m_topics.Status();
    e["json_attributes_topic"] = e["state_topic"];
    e["device"] = {{"identifiers", {id}}};
    e["origin"] = Origin();
    return {m_prefix + "/binary_sensor/" + m_name + "/" + bus + "_" + kBusLine + "/config", e.dump()};
}

std::vector<std::string> Discovery::ControllerTopics(const std::string& bus, int address) const {
    return {ConfigTopic("sensor", bus, address, "pv"),        ConfigTopic("sensor", bus, address, "sv"),
            ConfigTopic("number", bus, address, "sv"),        ConfigTopic("sensor", bus, address, kSvBeside),
            ConfigTopic("sensor", bus, address, kAnswerTime), ConfigTopic("sensor", bus, address, kErrorShare),
            ConfigTopic("sensor", bus, address, kLastWrite)};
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
    if (object.find('/') != std::string_view::npos || item == std::string_view::npos)
        return std::nullopt;
    if (item > 0 && object.substr(item + 1) == kBusLine)
        return object.substr(0, item);
    if (item < 4)
        return std::nullopt;
    const std::string_view address = object.substr(item - 3, 3); // "_NN"
    if (address[0] != '_' || address[1] < '0' || address[1] > '9' || address[2] < '0' || address[2] > '9')
        return std::nullopt;
    return object.substr(0, item - 3);
}
