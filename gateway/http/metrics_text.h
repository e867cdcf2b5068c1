// SPDX-License-Identifier: GPL-3.0-or-later
// The gateway's figures in Prometheus' text format (version 0.0.4): every name under orvel_,
// times in seconds, counters ending in _total, the labels gateway, bus and address only, so that
// a plant of any size has as many series as it has controllers, each family with # HELP and # TYPE.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "figures.h"

[[nodiscard]] std::string MetricsText(const HealthView& view);

// A label's value as the format writes it between its quotes: \ " and line feed escaped.
[[nodiscard]] std::string LabelValue(std::string_view value);
