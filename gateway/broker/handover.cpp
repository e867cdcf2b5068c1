// SPDX-License-Identifier: GPL-3.0-or-later
#include "handover.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "discovery.h"
#include "topic_layout.h"

bool HandedOver(const std::string& topic, const GatewayConfig& old, const GatewayConfig& now,
                const std::vector<std::string>& keptBuses) {
    std::optional<std::string_view> bus = TopicLayout(now.mqtt.topicPrefix, now.name).BusOf(topic);
    const bool sameEntities = old.mqtt.discoveryPrefix == now.mqtt.discoveryPrefix && old.name == now.name;
    // Discovery topics carry the discovery prefix and gateway name, so they are tried only when
    // neither changed. The view returned points into topic, not into the temporary Discovery, and
    // stays valid below.
    if (!bus && sameEntities)
        bus = Discovery(now).BusOf(topic);
    return bus && std::find(keptBuses.begin(), keptBuses.end(), *bus) != keptBuses.end();
}
