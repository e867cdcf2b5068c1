// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_payload.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Json::dump makes a serializer for every call: a shared output adapter, an indent string of
// 512 characters, a locale query, and a result string that grows several times. A bus thread
// dumps a small object for every reading, so each thread keeps the library's serializer (the one
// dump uses) writing into one string, whose room stays from one reading to the next, and the
// reading costs only the copy of its text.
const std::string& Dump(const Json& value) {
    thread_local std::string text;
    thread_local nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char>(text), ' ',
                                                               Json::error_handler_t::replace);
    text.clear();
    serializer.dump(value, false, false, 0);
    return text;
}

std::string Payload(Json value, int decimals, std::string_view time) {
    // Built once for each thread and refilled: a bus thread's readings then cost no more than
    // their text, where a fresh object costs each of them several allocations.
    thread_local Json payload = {{"value", 0}, {"decimals", 0}, {"time", ""}};
    payload["value"] = std::move(value);
    payload["decimals"] = decimals;
    payload["time"].get_ref<std::string&>().assign(time);
    return Dump(payload);
}

} // namespace

std::string ReadingPayload(const std::string& value, int decimals, std::string_view time) {
    if (decimals <= 0 && value.find('.') == std::string::npos)
        return Payload(std::strtoll(value.c_str(), nullptr, 10), decimals, time);
    return Payload(std::strtod(value.c_str(), nullptr), decimals, time);
}

std::string ReadingPayload(int raw, int decimals, std::string_view time) {
    if (decimals <= 0)
        return Payload(raw, decimals, time);
    // The quotient of two exact numbers is rounded once, to the same double as the decimal text.
    static constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    return Payload(raw / kScale[std::min(decimals, 9)], decimals, time);
}
