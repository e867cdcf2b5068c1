// SPDX-License-Identifier: GPL-3.0-or-later
// What the gateway's HTTP listener serves: / (the status page), /status.css, /status.json and
// /metrics, for GET and HEAD; nothing else. Read-only: it takes the latest reports and changes
// nothing.
#pragma once

#include <chrono>
#include <string_view>

#include "figures.h"
#include "http_listener.h"

[[nodiscard]] HttpResponse ServeStatus(std::string_view method, std::string_view path, const HealthView& view,
                                       std::chrono::system_clock::time_point now);
