// SPDX-License-Identifier: GPL-3.0-or-later
#include "broker_options.h"

#include "commands.h"
#include "plain_file.h"
#include "topic_layout.h"

bool ReadPassword(const std::string& path, std::string* password, std::string* error) {
    std::string text;
    std::string why;
    // A password is a line; a file of megabytes is the wrong file.
    if (!ReadPlainFile(path, &text, &why, {64 << 10, "a password file"})) {
        *error = "cannot read the MQTT password: " + why;
        return false;
    }
    *password = text.substr(0, text.find('\n')); // the first line
    if (password->empty()) {
        *error = "cannot read the MQTT password: " + path + " has no password on its first line";
        return false;
    }
    return true;
}

bool BrokerOptions(const GatewayConfig& config, MqttOptions* options, std::string* error) {
    const TopicLayout layout(config.mqtt.topicPrefix, config.name);
    MqttOptions o;
    o.host = config.mqtt.host;
    o.port = config.mqtt.port;
    o.clientId = config.mqtt.clientId.empty() ? DefaultClientId(config.name) : config.mqtt.clientId;
    o.statusTopic = layout.Status();
    o.username = config.mqtt.username;
    if (!config.mqtt.passwordFile.empty() && !ReadPassword(config.mqtt.passwordFile, &o.password, error))
        return false;
    o.cafile = config.mqtt.cafile;
    o.capath = config.mqtt.capath;
    o.certfile = config.mqtt.certfile;
    o.keyfile = config.mqtt.keyfile;
    o.tlsVersion = config.mqtt.tlsVersion;
    o.insecure = config.mqtt.insecure;
    o.useOsCerts = config.mqtt.useOsCerts;
    // Commands to this gateway's buses (one filter for all: a bus that a reload adds is heard
    // without a new connection), and Home Assistant's word that it has (re)started: nothing else
    // is read from the broker, where any client may leave anything of any size.
    o.subscriptions = {layout.CommandFilter("+"), config.mqtt.haStatusTopic};
    // Readings of many buses go out together every few milliseconds, well inside what a plant's
    // monitoring can tell apart, at a fraction of the wake-ups.
    o.gather = std::chrono::milliseconds{5};
    // Discovery, availability, status and the last readings come back whenever the broker does.
    o.keepState = true;
    // What the broker sends past this is not even copied: a command is refused over
    // Commands::kLongest bytes, and Home Assistant's status is a word.
    o.incomingLimit = Commands::kLongest;
    *options = std::move(o);
    return true;
}
