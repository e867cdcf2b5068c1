// SPDX-License-Identifier: GPL-3.0-or-later
// What a device name reaches: a local device by its path, or a serial device server on the
// network, as raw TCP (the server holds the line settings) or as Telnet with the COM port option
// of RFC 2217 (the line settings are sent from here).
#pragma once

#include <cstdint>
#include <string>

struct DeviceName {
    enum class Kind { Local, Tcp, Rfc2217 };
    Kind kind = Kind::Local;
    std::string path;  // Local: the name as given
    std::string host;  // Tcp, Rfc2217: a name or an address, IPv6 without its brackets
    uint16_t port = 0; // Tcp, Rfc2217: 1..65535
};

// Reads tcp://HOST:PORT and rfc2217://HOST:PORT (an IPv6 address in brackets: tcp://[::1]:4001);
// any name without "://" is a local path and is returned as given. False with a sentence in
// *error for a name that looks like a network device and is not one we can reach: an unknown
// scheme, an empty host, a port missing, not a number or outside 1..65535. device and error may
// be null (a check alone; no sentence).
[[nodiscard]] bool ParseDeviceName(const std::string& name, DeviceName* device, std::string* error);

// True for a name that ParseDeviceName reads as a network device (whether or not it is valid),
// for callers that must not treat such a name as a file (a lock, a device identity).
[[nodiscard]] bool LooksLikeNetworkDevice(const std::string& name);

// The name back as text: the path, or "tcp://[::1]:4001" with brackets where the host needs them.
[[nodiscard]] std::string DeviceNameText(const DeviceName& device);
