// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_payload.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

std::string Payload(nlohmann::ordered_json value, int decimals, const std::string& time) {
    // Built once for each thread and refilled: a bus thread's readings then cost no more than
    // their text, where a fresh object costs each of them several allocations.
    thread_local nlohmann::ordered_json payload = {{"value", 0}, {"decimals", 0}, {"time", ""}};
    payload["value"] = std::move(value);
    payload["decimals"] = decimals;
    payload["time"].get_ref<std::string&>().assign(time);
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string ReadingPayload(const std::string& value, int decimals, const std::string& time) {
    if (decimals <= 0 && value.find('.') == std::string::npos)
        return Payload(std::strtoll(value.c_str(), nullptr, 10), decimals, time);
    return Payload(std::strtod(value.c_str(), nullptr), decimals, time);
}

std::string ReadingPayload(int raw, int decimals, const std::string& time) {
    if (decimals <= 0)
        return Payload(raw, decimals, time);
    // The quotient of two exact numbers is rounded once, to the same double as the decimal text.
    static constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    return Payload(raw / kScale[std::min(decimals, 9)], decimals, time);
}
