// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON published for one accepted reading, the same from every program.
#pragma once

#include <string>
#include <string_view>

// {"value": -12.3, "decimals": 1, "time": "..."}: the value as a number that reads back as the
// text given (whole without decimals), time as given (ISO 8601 with its UTC offset).
[[nodiscard]] std::string ReadingPayload(const std::string& value, int decimals, std::string_view time);

// The same from a controller's raw digits with their sign and its decimal count (0 to 9), as
// "-0123" with 1 is -12.3: the value reads back as the text ValueText gives, without that text.
[[nodiscard]] std::string ReadingPayload(int raw, int decimals, std::string_view time);

// The same, kept by its writer until the next: a poller hands on a view of each reading's JSON.
class ReadingPayloadWriter {
public:
    // ReadingPayload(raw, decimals, time); valid until the next call.
    [[nodiscard]] std::string_view Write(int raw, int decimals, std::string_view time);
    // ReadingPayload(value, decimals, time); valid until the next call.
    [[nodiscard]] std::string_view Write(const std::string& value, int decimals, std::string_view time);

private:
    std::string m_text;
};
