// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_payload.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

} // namespace

// Json::dump makes a serializer for every call: a shared output adapter, an indent string of
// 512 characters, a locale query, and a result string that grows several times; and a fresh
// object costs several allocations more. A bus thread writes a small object for every reading,
// so a writer keeps one object, refilled, and the library's serializer (the one dump uses)
// writing into one string whose room stays from one reading to the next. The object's members
// are reached through references taken once, not looked up by name for every reading.
struct ReadingPayloadWriter::Parts {
    Json payload = {{"value", 0}, {"decimals", 0}, {"time", ""}};
    Json& value = payload["value"];
    Json& decimals = payload["decimals"];
    std::string& time = payload["time"].get_ref<std::string&>();
    std::string text;
    nlohmann::detail::serializer<Json> serializer{nlohmann::detail::output_adapter<char>(text), ' ',
                                                  Json::error_handler_t::replace};

    std::string_view Write(Json newValue, int newDecimals, std::string_view newTime) {
        value = std::move(newValue);
        decimals = newDecimals;
        time.assign(newTime);
        text.clear();
        serializer.dump(payload, false, false, 0);
        return text;
    }
};

ReadingPayloadWriter::ReadingPayloadWriter() : m_parts(std::make_unique<Parts>()) {}

ReadingPayloadWriter::~ReadingPayloadWriter() = default;

std::string_view ReadingPayloadWriter::Write(const std::string& value, int decimals, std::string_view time) {
    if (decimals <= 0 && value.find('.') == std::string::npos)
        return m_parts->Write(std::strtoll(value.c_str(), nullptr, 10), decimals, time);
    return m_parts->Write(std::strtod(value.c_str(), nullptr), decimals, time);
}

std::string_view ReadingPayloadWriter::Write(int raw, int decimals, std::string_view time) {
    if (decimals <= 0)
        return m_parts->Write(raw, decimals, time);
    // The quotient of two exact numbers is rounded once, to the same double as the decimal text.
    static constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    return m_parts->Write(raw / kScale[std::min(decimals, 9)], decimals, time);
}

namespace {

ReadingPayloadWriter& ThreadWriter() {
    thread_local ReadingPayloadWriter writer;
    return writer;
}

} // namespace

std::string ReadingPayload(const std::string& value, int decimals, std::string_view time) {
    return std::string(ThreadWriter().Write(value, decimals, time));
}

std::string ReadingPayload(int raw, int decimals, std::string_view time) {
    return std::string(ThreadWriter().Write(raw, decimals, time));
}
