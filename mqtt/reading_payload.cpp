// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_payload.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

std::string ReadingPayload(const std::string& value, int decimals, const std::string& time) {
    nlohmann::ordered_json payload;
    if (decimals <= 0 && value.find('.') == std::string::npos)
        payload["value"] = std::strtoll(value.c_str(), nullptr, 10);
    else
        payload["value"] = std::strtod(value.c_str(), nullptr);
    payload["decimals"] = decimals;
    payload["time"] = time;
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
