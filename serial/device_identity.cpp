// SPDX-License-Identifier: GPL-3.0-or-later
#include "device_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace {

// Empty when any part of the path does not resolve; DeviceIdentity takes that as an absent device.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The first line of a sysfs attribute; empty when it is missing.
std::string Attribute(const std::string& dir, const char* name) {
    std::ifstream in(dir + "/" + name);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives an empty string for "/sys" or a name without a slash, which ends the climb in
// DeviceIdentity even if top did not resolve.
std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

} // namespace

std::string DeviceIdentity(const std::string& path, const std::string& sysRoot) {
    const std::string node = RealPath(path);
    if (node.empty())
        return {};
    // Links are followed first, because sysfs lists the tty under its kernel name: a link to
    // /dev/ttyUSB0 is looked up as class/tty/ttyUSB0/device.
    const std::string device = RealPath(sysRoot + "/class/tty/" + BaseName(node) + "/device");
    if (device.empty())
        return {};
    // Up from the tty's own device to the USB device that carries it: the one with a bus number.
    const std::string top = RealPath(sysRoot + "/devices");
    for (std::string dir = device; !dir.empty() && dir != top; dir = Parent(dir)) {
        // Directories between the tty and the USB device, such as the interface, have no busnum
        // and are passed over.
        if (Attribute(dir, "busnum").empty())
            continue;
        const std::string serial = Attribute(dir, "serial");
        if (!serial.empty())
            return "usb " + Attribute(dir, "idVendor") + ":" + Attribute(dir, "idProduct") + " serial " + serial;
        return "usb port " + BaseName(dir);
    }
    // Cuts the sysfs prefix: with top /sys/devices, /sys/devices/platform/serial8250 becomes
    // "device /platform/serial8250".
    return "device " + device.substr(top.size() < device.size() ? top.size() : 0);
}

bool IsBarePseudoTerminal(const std::string& path) {
    if (path.rfind("/dev/pts/", 0) != 0)
        return false;
    struct stat link {};
    // A path that cannot be examined counts as bare, so a number already freed is refused too.
    return ::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode);
}

std::string ReopenRefusal(const std::string& path, const std::string& before, const std::string& sysRoot) {
    // Asked before the identities are compared: a pseudo-terminal's is empty, and the next test
    // would let it pass.
    if (IsBarePseudoTerminal(path))
        return path + " is gone. A pseudo-terminal's number goes to the next program that asks, so it is "
                      "not opened again; follow a simulated bus through a link (orvel-sim --link PATH).";
    if (before.empty())
        return {};
    const std::string now = DeviceIdentity(path, sysRoot);
    // Refuses only when both identities are known and differ; an absent device is left for the
    // open to report.
    if (now.empty() || now == before)
        return {};
    return "another device now sits at " + path + " (" + now + ", not " + before + ").";
}
