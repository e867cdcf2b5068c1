// SPDX-License-Identifier: GPL-3.0-or-later
#include "owned_state.h"

#include "discovery.h"
#include "log.h"

// Keeps one record, m_owned, of the topics, found controllers and decimal counts this gateway
// answers for, and carries it between the state file and the broker. Load comes first: until then
// the file has no path, so Save writes nothing and ClearWhatLeft has nothing to compare with.
// ClearWhatLeft then sets the record against the configuration, while Found and Learnt add to it
// as controllers answer. Without a state directory the record lives in memory alone.
void OwnedState::Load(const GatewayConfig& config) {
    m_file = OwnedTopicsFile(OwnedTopicsFile::PathFor(config.file));
    std::string why;
    if (m_file.Path().empty())
        LogLine(LogLevel::Info, "no state directory: what leaves the configuration while the gateway is stopped "
                                "stays on the broker");
    else if (!m_file.Load(&m_owned, &why))
        LogLine(LogLevel::Warning, why + "; nothing owned before is cleared");
}

BusConfig OwnedState::WithFound(const BusConfig& bus) const {
    const auto it = m_owned.found.find(bus.name);
    // Addresses already configured are not doubled: with 1 and 2 configured and 2 and 5 found, the
    // bus gets 1, 2 and 5. A bus that no longer discovers comes back as configured.
    return it == m_owned.found.end() ? bus : OwnedTopics::WithFound(bus, it->second);
}

void OwnedState::PublishController(const GatewayConfig& config, const std::string& bus,
                                   const ControllerConfig& controller, int decimals, MqttPublisher& to) {
    if (!config.homeAssistant.discovery)
        return;
    for (const RetainedMessage& m : Discovery(config).Controller(bus, controller, decimals, controller.readings.heartbeatS))
        to.Publish(m.topic, m.payload);
}

void OwnedState::PublishDiscovery(const GatewayConfig& config, MqttPublisher& to) const {
    if (!config.homeAssistant.discovery)
        return;
    const Discovery discovery(config);
    const RetainedMessage gateway = discovery.Gateway();
    to.Publish(gateway.topic, gateway.payload);
    for (const BusConfig& configured : config.buses) {
        const RetainedMessage line = discovery.Bus(configured.name);
        to.Publish(line.topic, line.payload);
        const BusConfig b = WithFound(configured);
        for (const ControllerConfig& c : b.controllers)
            PublishController(config, b.name, c, -1, to);
    }
}

void OwnedState::Found(const GatewayConfig& config, const std::string& bus, const ControllerConfig& controller,
                       MqttPublisher& to) {
    // Inserted before Of runs, because Of takes the found controllers from the record it is given
    // and derives their topics from them.
    m_owned.found[bus].insert(controller.address);
    // Of lists only what config owns. With a changed configuration ClearWhatLeft has to come
    // first, or topics that left would drop out of the record without being cleared.
    m_owned = OwnedTopics::Of(config, m_owned);
    Save();
    PublishController(config, bus, controller, -1, to);
}

void OwnedState::Learnt(const GatewayConfig& config, const std::string& bus, const ControllerConfig& controller,
                        int decimals, MqttPublisher& to) {
    auto& counts = m_owned.decimals[bus];
    if (const auto it = counts.find(controller.address); it == counts.end() || it->second != decimals) {
        counts[controller.address] = decimals;
        m_decimalsUnsaved = true;
    }
    // Published even when the count is unchanged: PublishDiscovery sent -1, so a count of 1 read
    // from the file and answered again as 1 needs no save, but the entities still need it.
    PublishController(config, bus, controller, decimals, to);
}

void OwnedState::SaveLearnt() {
    if (m_decimalsUnsaved) {
        m_decimalsUnsaved = false;
        Save();
    }
}

void OwnedState::Save() {
    std::string why;
    if (!m_file.Path().empty() && !m_file.Save(m_owned, &why))
        LogLine(LogLevel::Warning, why + ": what leaves the configuration while the gateway is stopped stays on the broker");
}

void OwnedState::ClearWhatLeft(const GatewayConfig& now, MqttPublisher& to) {
    OwnedTopics owned = OwnedTopics::Of(now, m_owned);
    // Only this gateway's own topics, and no more than its configuration could ever own: a
    // state file is no list of orders.
    // Whose the topics were is the file's word (a gateway renamed, or a reload that renames it),
    // and only that gateway's namespace is taken from it.
    GatewayConfig before = now;
    // After a rename from A to B the old topics lie under A, so Ours must be asked with the saved
    // name. An empty one, from an older file, leaves the present name in place.
    if (!m_owned.gateway.empty())
        before.name = m_owned.gateway;
    if (!m_owned.prefix.empty())
        before.mqtt.topicPrefix = m_owned.prefix;
    const size_t most = OwnedTopics::MostOwnable(now);
    size_t cleared = 0;
    size_t foreign = 0;
    size_t beyond = 0;
    for (const std::string& topic : m_owned.topics) {
        if (owned.topics.count(topic) != 0)
            continue;
        // Tested before the limit, so foreign topics use up none of it.
        if (!OwnedTopics::Ours(before, topic))
            ++foreign;
        else if (cleared >= most)
            ++beyond;
        else {
            to.Publish(topic, "");
            ++cleared;
        }
    }
    if (cleared > 0)
        LogLine(LogLevel::Info, std::to_string(cleared) + " retained topics of controllers, buses or a gateway name "
                                                          "that left the configuration cleared");
    if (foreign > 0)
        LogLine(LogLevel::Warning, m_file.Path() + " named " + std::to_string(foreign) + " topics outside " +
                                       before.mqtt.topicPrefix + "/" + before.name +
                                       "/ and this gateway's Home Assistant ids: left alone");
    if (beyond > 0)
        LogLine(LogLevel::Warning, m_file.Path() + " named " + std::to_string(beyond) + " topics more than the " +
                                       std::to_string(most) + " this configuration can own: left alone");
    // Replaced only now, since the loop reads the old topics. Those left alone drop out of the
    // record too, so the next start does not report them again once this is saved.
    m_owned = std::move(owned);
    Save();
}
