// SPDX-License-Identifier: GPL-3.0-or-later
// The status page for a technician's phone and its JSON: every bus and controller with its
// readings and figures. The page loads nothing from elsewhere (its style sheet is served beside
// it), refreshes itself without script, and writes every name from the configuration as text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "figures.h"

[[nodiscard]] std::string StatusHtml(const HealthView& view, std::chrono::system_clock::time_point now);
[[nodiscard]] std::string_view StatusCss();
[[nodiscard]] std::string StatusJson(const HealthView& view, std::chrono::system_clock::time_point now);

// Text for HTML, between elements or inside a quoted attribute: & < > " ' written as references.
[[nodiscard]] std::string HtmlText(std::string_view text);

// The page's own seconds between refreshes.
inline constexpr int kStatusRefreshS = 5;
