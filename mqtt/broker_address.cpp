// SPDX-License-Identifier: GPL-3.0-or-later
#include "broker_address.h"

#include <algorithm>

namespace {

// The five-digit cap keeps std::stoi within int, so it cannot throw, and the digit test rules out
// signs and spaces. "65536" passes both and fails only the range check, by which time *port is
// already written; the caller must ignore it on false.
bool ParsePort(const std::string& text, int* port) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    *port = std::stoi(text);
    return *port >= 1 && *port <= 65535;
}

} // namespace

// Writes *address only on success and *error only on failure, so a refused text leaves the
// caller's previous address intact.
bool ParseBrokerAddress(const std::string& text, int defaultPort, BrokerAddress* address, std::string* error) {
    const auto refuse = [&](const std::string& why) {
        *error = why;
        return false;
    };
    std::string host = text;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:1883" close is 4, host becomes the three characters "::1" and rest is
        // ":1883".
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return refuse("no closing ']' in '" + text + "'");
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return refuse("'" + rest + "' after the address in '" + text + "': write [ADDRESS]:PORT");
            port = rest.substr(1);
            if (port.empty())
                return refuse("no port after ':' in '" + text + "'");
        }
    } else {
        // A single colon splits host from port; with two or more, the last group of an IPv6
        // address could not be told from a port.
        const size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
            return refuse("'" + text + "' looks like an IPv6 address: write it in brackets, e.g. [::1]:1883");
        if (colon != std::string::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty())
                return refuse("no port after ':' in '" + text + "'");
        }
    }
    if (host.empty())
        return refuse("no host in '" + text + "'");
    // No name or address has these; a resolver handed one fails far from the text that held it,
    // and a bracket left inside would not survive being written out again.
    for (const char c : host) {
        // Where char is signed, a byte above 0x7F would be negative and refused as a control
        // character; the cast lets UTF-8 names through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
            return refuse("a space or control character in the host of '" + text + "'");
        if (c == '[' || c == ']')
            return refuse("a bracket inside the host of '" + text + "'");
    }
    // An empty port here means none was written, as a trailing colon was refused above. The
    // default is not range-checked.
    int number = defaultPort;
    if (!port.empty() && !ParsePort(port, &number))
        return refuse("'" + port + "' is no port number (1 to 65535)");
    address->host = host;
    address->port = number;
    return true;
}

std::string BrokerText(const std::string& host, int port) {
    // ParseBrokerAddress leaves a colon in a host only when it came in brackets, so these go back
    // on.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
