// SPDX-License-Identifier: GPL-3.0-or-later
// What a reload changes: two configurations compared, every difference in a line of its own for
// the log, and what the gateway has to do about it. Plain data in, plain data out, so that a
// reload's plan can be checked without starting anything.
//
// - A bus is the same bus when its name is; a bus whose name is gone while a new name has its
//   device was renamed (stopped under the old name, started under the new one, as every topic of
//   it changes).
// - A bus whose settings or controllers differ is restarted, and nothing else; one that is
//   equal keeps polling. A new topic prefix changes every bus's topics: all of them restart.
// - A controller is the same controller when its address is on the same bus.
#pragma once

#include <string>
#include <vector>

#include "config.h"

struct ConfigChanges {
    // One line per difference, e.g. "bus line4 added (2 controllers on /dev/ttyUSB1)",
    // "bus line4: speed 9600 -> 19200", "bus line4: controller 03 renamed \"Oven\" -> \"Kiln\"",
    // "mqtt.host \"a\" -> \"b\"", "modbus.listen \"127.0.0.1:1502\" -> off".
    std::vector<std::string> lines;
    // Bus names, in the order of the configuration they come from: kept, restarted and started
    // by their new names, stopped by their old ones (a renamed bus is stopped and started).
    std::vector<std::string> keptBuses;
    std::vector<std::string> restartedBuses;
    std::vector<std::string> startedBuses;
    std::vector<std::string> stoppedBuses;
    // A new broker connection is needed: a key of [mqtt] or the gateway's name (in its status
    // topic and last will) differs.
    bool broker = false;
    // A new listening socket is needed: Modbus turned on or off, or another address.
    bool modbusListen = false;
    // Settings the running Modbus server can take where it is (max_clients, idle_timeout_s).
    bool modbusSettings = false;
    // The HTTP listener turned on or off, or moved to another address.
    bool httpListen = false;

    [[nodiscard]] bool None() const { return lines.empty(); }
};

[[nodiscard]] ConfigChanges CompareConfigs(const GatewayConfig& old, const GatewayConfig& now);
