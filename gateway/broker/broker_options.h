// SPDX-License-Identifier: GPL-3.0-or-later
// The publisher's options for a gateway's broker: where it is, who the gateway is there (the
// password read from its file), TLS, the status topic with its last will, and the only topics
// read from the broker.
#pragma once

#include <string>

#include "config.h"
#include "mqtt_publisher.h"

// Everything but onMessage, which is the caller's. False with a sentence in *error when the
// password file cannot be read or holds no password.
[[nodiscard]] bool BrokerOptions(const GatewayConfig& config, MqttOptions* options, std::string* error);

// The first line of the password file at path; false with a sentence in *error.
[[nodiscard]] bool ReadPassword(const std::string& path, std::string* password, std::string* error);
