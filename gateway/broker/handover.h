// SPDX-License-Identifier: GPL-3.0-or-later
// What a reload that moves to another broker hands the new one of what the old one was last
// told. A bus that polls on publishes a reading again only when it changes or its heartbeat falls
// due, an availability only when it changes, and discovery that waited for a controller's answer
// (a number, a controller found by the bus itself) not at all: the new broker gets them from
// the old one's kept state, where their topics stay the same.
#pragma once

#include <string>
#include <vector>

#include "config.h"

// Whether topic, retained on the old broker, is one of a bus of keptBuses whose topic is the
// same under now: told by its levels, so that bus line1 never takes line1_x's topics along.
[[nodiscard]] bool HandedOver(const std::string& topic, const GatewayConfig& old, const GatewayConfig& now,
                              const std::vector<std::string>& keptBuses);
