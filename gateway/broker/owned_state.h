// SPDX-License-Identifier: GPL-3.0-or-later
// What the gateway owns on the broker while it runs: the topics it must take back once they are
// no longer its own, the controllers its buses found, their decimal counts, the state file that
// keeps all of it between runs, and the Home Assistant discovery that follows from it. The
// gateway's owner thread alone calls it; nothing here runs on a bus thread, so the file's writes
// never hold up a line.
#pragma once

#include <string>

#include "config.h"
#include "mqtt_publisher.h"
#include "owned_topics.h"

class OwnedState {
public:
    // What the state file of config says was owned before (nothing without a state directory or
    // with a file that cannot be read; either is said).
    void Load(const GatewayConfig& config);

    // A bus with the controllers its discovery found before, polled from the start.
    [[nodiscard]] BusConfig WithFound(const BusConfig& bus) const;

    // The gateway's entity and every controller's of config, the found ones included.
    void PublishDiscovery(const GatewayConfig& config, MqttPublisher& to) const;
    // A controller found by its bus's discovery: owned from now on (the file saved at once), its
    // entities published.
    void Found(const GatewayConfig& config, const std::string& bus, const ControllerConfig& controller,
               MqttPublisher& to);
    // A controller's decimal count, from its first PV answer or a changed one: its entities
    // published, the count kept for SaveLearnt.
    void Learnt(const GatewayConfig& config, const std::string& bus, const ControllerConfig& controller, int decimals,
                MqttPublisher& to);
    // Saves the counts Learnt took since the last save, if any: counts come in with the first
    // answers, one controller after another, and are written together rather than the whole
    // file once for each.
    void SaveLearnt();
    // Clears (empty retained messages) every topic owned before that now does not own: the
    // readings, availability and entities of controllers, buses or a gateway name that left the
    // configuration. Remembers what now owns, in the state file too. After the publisher of now
    // has started, so that no last word of an old one comes after.
    void ClearWhatLeft(const GatewayConfig& now, MqttPublisher& to);

private:
    // decimals < 0: not known yet (a writable SV waits for them).
    static void PublishController(const GatewayConfig& config, const std::string& bus,
                                  const ControllerConfig& controller, int decimals, MqttPublisher& to);
    void Save();

    OwnedTopics m_owned;
    OwnedTopicsFile m_file{{}};
    bool m_decimalsUnsaved = false;
};
