// SPDX-License-Identifier: GPL-3.0-or-later
// Home Assistant's MQTT discovery for one gateway: the gateway itself as a connectivity sensor,
// per bus its line as one more, and per controller a PV sensor and an SV sensor, an SV number
// beside it where writes are allowed, and diagnostic sensors from its health topic (answer time,
// error share, the last write's result); each device names the gateway's version and, with
// [http], its status page.
//
// Principles of operation:
// - Everything is named within the gateway: discovery topics DISCOVERY/COMPONENT/GATEWAY/...,
//   unique ids and device identifiers "orvelseries:GATEWAY:BUS:ADDR" (':' cannot occur in a
//   name, so no two gateways, buses or addresses ever share one).
// - A number offers only what the controller takes: a step of one count at its decimals and
//   bounds within both the configured min..max and the -1999..9999 counts it can hold. Its
//   decimals come from its first answer; until then no number is offered.
// - A reading is published at least once per heartbeat, so a value twice that old is one no
//   gateway stands behind any more: Home Assistant lets it expire even without the last will.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "topic_layout.h"

// Whether Home Assistant takes the temperature class with this unit (it knows °C, °F and K only).
[[nodiscard]] bool TemperatureUnit(const std::string& unit);

// A message for the broker, retained; an empty payload removes what the topic held.
struct RetainedMessage {
    std::string topic;
    std::string payload;
};

class Discovery {
public:
    explicit Discovery(const GatewayConfig& config);

    // The gateway's own entity: online or offline from its status topic.
    [[nodiscard]] RetainedMessage Gateway() const;
    // A controller's entities, and an empty payload for each SV entity it does not have.
    // decimals < 0: not known yet, and a writable SV is held back (neither offered nor removed).
    [[nodiscard]] std::vector<RetainedMessage> Controller(const std::string& bus, const ControllerConfig& c, int decimals,
                                                          int heartbeatS) const;
    // A bus's line as a connectivity sensor of the gateway's device, from the bus's line topic.
    [[nodiscard]] RetainedMessage Bus(const std::string& bus) const;
    // The bus of a controller's or a bus's discovery topic of this gateway (DISCOVERY/COMPONENT/GATEWAY/
    // BUS_ADDR_ITEM/config or BUS_bus-line/config), told by its levels; nothing for the gateway's own or any other topic.
    [[nodiscard]] std::optional<std::string_view> BusOf(std::string_view topic) const;
    // Every discovery topic a controller can have, whatever its settings.
    [[nodiscard]] std::vector<std::string> ControllerTopics(const std::string& bus, int address) const;

    // The SV range Home Assistant may offer: the configured one within what the controller holds
    // at its decimals, in whole counts. False when nothing is left.
    static bool WritableRange(const ControllerConfig& c, int decimals, int* lowCount, int* highCount);

private:
    [[nodiscard]] std::string ConfigTopic(const char* component, const std::string& bus, int address,
                                          const char* item) const;

    // Who published an entity, as Home Assistant's origin entry names it.
    [[nodiscard]] static nlohmann::ordered_json Origin();
    // The status page's address in a device entry, when [http] is on.
    void StatusPage(nlohmann::ordered_json& device) const;

    std::string m_name;
    std::string m_prefix; // discovery
    TopicLayout m_topics;
    std::string m_statusPage; // empty: [http] is off
};
