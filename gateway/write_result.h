// SPDX-License-Identifier: GPL-3.0-or-later
// How a write of SV ended, told to whoever asked for it (a Modbus client waiting for its answer,
// an MQTT command's result).
#pragma once

#include <functional>
#include <string>

enum class WriteResult {
    Done,     // written, and read back with the value asked for
    NoAnswer, // the controller did not answer (or the line was lost, or the bus stopped, first)
    Refused,  // the controller answered with a rejection or with another value
    Busy,     // not queued: the bus already has as many writes waiting as it takes
    Invalid,  // not queued: no such controller, allow_write off, outside min..max, decimals not known
};

// Called exactly once per write, with a reason in words for everything but Done.
using WriteDone = std::function<void(WriteResult result, const std::string& reason)>;
