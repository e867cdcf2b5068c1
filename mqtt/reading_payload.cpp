// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_payload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

std::string Payload(Json value, int decimals, std::string_view time) {
    const Json payload = {{"value", std::move(value)}, {"decimals", decimals}, {"time", time}};
    return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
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

std::string_view ReadingPayloadWriter::Write(int raw, int decimals, std::string_view time) {
    // What the JSON library would write, written by hand for the readings a poller makes: a whole
    // number, or one of a few decimals without its trailing zeros (the shortest text that reads
    // back as the same double, which the library writes too), and a time that needs no escape.
    // Anything else (a value the library would write with an exponent, an odd time) goes
    // through the library. Against the library's dump for every reading, paired at full rate
    // (bench_gateway --paired, 8 intervals of 10 s): the bus threads' CPU 11% less (0.888, range
    // 0.856 to 0.908), the whole gateway's 8% less (0.917, 0.904 to 0.932).
    static constexpr long long kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    const long long magnitude = std::llabs(static_cast<long long>(raw));
    const bool plainValue = decimals <= 0 || (decimals <= 9 && (magnitude == 0 || magnitude * 10000 >= kScale[decimals]));
    const bool plainTime = time.size() <= 64 && std::all_of(time.begin(), time.end(), [](char c) {
        return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80;
    });
    if (!plainValue || !plainTime) {
        m_text = ReadingPayload(raw, decimals, time);
        return m_text;
    }
    char value[32];
    int length = 0;
    if (decimals <= 0) {
        length = std::snprintf(value, sizeof value, "%d", raw);
    } else {
        length = std::snprintf(value, sizeof value, "%s%lld.%0*lld", raw < 0 ? "-" : "", magnitude / kScale[decimals],
                               decimals, magnitude % kScale[decimals]);
        while (value[length - 1] == '0' && value[length - 2] != '.')
            --length;
    }
    char text[160]; // room for the longest value, count and time
    const int written = std::snprintf(text, sizeof text, "{\"value\":%.*s,\"decimals\":%d,\"time\":\"%.*s\"}", length,
                                      value, decimals, static_cast<int>(time.size()), time.data());
    m_text.assign(text, static_cast<size_t>(written));
    return m_text;
}

std::string_view ReadingPayloadWriter::Write(const std::string& value, int decimals, std::string_view time) {
    m_text = ReadingPayload(value, decimals, time);
    return m_text;
}
