// SPDX-License-Identifier: GPL-3.0-or-later
#include "device_name.h"

#include <string_view>

namespace {

// Splits a device name into a local path or a network host and port, and writes such a device back
// as text. A name without "://" is taken as a path unchecked; any other has to pass the scheme,
// host and port checks in turn, and the first that fails refuses it with a sentence quoting the
// name. The result is copied out only at the end, so a refused name leaves the caller's device as
// it was.
constexpr std::string_view kAccepted = "tcp://HOST:PORT or rfc2217://HOST:PORT";

// Returns false so that a check can refuse in one statement; with a null error the sentence is
// dropped.
bool Fail(std::string* error, std::string text) {
    if (error) {
        *error = std::move(text);
    }
    return false;
}

// 1..65535 in decimal digits only: "+1", " 1" and "0x10" are typing slips, not ports.
bool ReadPort(std::string_view text, uint16_t* port) {
    // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
    // check.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

bool LooksLikeNetworkDevice(const std::string& name) {
    return name.find("://") != std::string::npos;
}

bool ParseDeviceName(const std::string& name, DeviceName* device, std::string* error) {
    const size_t mark = name.find("://");
    if (mark == std::string::npos) {
        if (device) {
            *device = DeviceName{};
            device->path = name;
        }
        return true;
    }
    const std::string scheme = name.substr(0, mark);
    DeviceName parsed;
    if (scheme == "tcp") {
        parsed.kind = DeviceName::Kind::Tcp;
    } else if (scheme == "rfc2217") {
        parsed.kind = DeviceName::Kind::Rfc2217;
    } else {
        return Fail(error, "\"" + name + "\": unknown kind of device \"" + scheme + "://\"; a network device is " +
                               std::string(kAccepted) + ", anything else a local path");
    }
    std::string_view rest = std::string_view(name).substr(mark + 3);
    std::string_view host;
    std::string_view port;
    // "[::1]:4001" has its ']' at 4, which gives host "::1" and port "4001".
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return Fail(error, "\"" + name + "\": an IPv6 address opened with '[' is never closed with ']'");
        }
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (rest.empty() || rest.front() != ':') {
            return Fail(error, "\"" + name + "\": no port after the address; write " + std::string(kAccepted));
        }
        port = rest.substr(1);
    } else {
        // Splitting at the last colon turns "::1:4001" into host "::1", whose remaining colons
        // then show an address without brackets.
        const size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            return Fail(error, "\"" + name + "\": no port after the host; write " + std::string(kAccepted));
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return Fail(error, "\"" + name + "\": an IPv6 address needs brackets, as in " + scheme + "://[::1]:4001");
        }
    }
    if (host.empty()) {
        return Fail(error, "\"" + name + "\": no host before the port; write " + std::string(kAccepted));
    }
    if (host.find_first_of("/?#@ \t") != std::string_view::npos) {
        return Fail(error, "\"" + name + "\": \"" + std::string(host) + "\" is no host name or address");
    }
    if (!ReadPort(port, &parsed.port)) {
        return Fail(error, "\"" + name + "\": the port \"" + std::string(port) + "\" is not a number from 1 to 65535");
    }
    parsed.host = std::string(host);
    if (device) {
        *device = parsed;
    }
    return true;
}

std::string DeviceNameText(const DeviceName& device) {
    if (device.kind == DeviceName::Kind::Local) {
        return device.path;
    }
    const bool brackets = device.host.find(':') != std::string::npos;
    return std::string(device.kind == DeviceName::Kind::Tcp ? "tcp://" : "rfc2217://") + (brackets ? "[" : "") +
           device.host + (brackets ? "]" : "") + ":" + std::to_string(device.port);
}
