// SPDX-License-Identifier: GPL-3.0-or-later
// Where a broker is, as a user writes it: a host name, an IPv4 address or an IPv6 address in
// brackets, each with an optional port: "broker.lan", "10.0.0.5:8883", "[::1]:1883", "[fe80::1]".
#pragma once

#include <string>

struct BrokerAddress {
    std::string host; // without the brackets, as the resolver takes it
    int port = 1883;
};

// False with a sentence in *error for an empty host, a host with a space, a control character or
// a bracket in it, an IPv6 address without brackets, a missing closing bracket or a port outside
// 1..65535.
[[nodiscard]] bool ParseBrokerAddress(const std::string& text, int defaultPort, BrokerAddress* address,
                                      std::string* error);

// host:port again, IPv6 in brackets, for messages.
[[nodiscard]] std::string BrokerText(const std::string& host, int port);
