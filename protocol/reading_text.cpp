// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_text.h"

#include <cstdio>

// FormatReading pads short values to a width of 5 or 6; only those leading spaces are removed.
std::string ValueText(const Reading& reading) {
    char text[READOUT_TEXT_SIZE];
    FormatReading(reading, text);
    std::string_view view(text);
    while (!view.empty() && view.front() == ' ')
        view.remove_prefix(1);
    return std::string(view);
}

// Collects the digits as one integer and lets the decimal count place the point: "-12.3" at 2
// decimals goes 12, 123, then 1230 with a padding zero, and gives -1230. *scaled is written only
// on success, *error only on refusal.
bool ScaleValue(std::string_view text, int decimals, int* scaled, std::string* error) {
    const std::string original(text);
    const auto refuse = [&](const std::string& why) {
        *error = why;
        return false;
    };
    if (decimals < 0 || decimals > 9)
        return refuse("the controller's decimal count " + std::to_string(decimals) + " is out of range");
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Splits at the first point; a second one stays in the fraction and fails the digit check. One
    // empty side is accepted, so "5." and ".5" are numbers but "." is not.
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    const auto digitsOnly = [](std::string_view part) {
        for (const char c : part) {
            if (c < '0' || c > '9')
                return false;
        }
        return true;
    };
    if ((whole.empty() && fraction.empty()) || !digitsOnly(whole) || !digitsOnly(fraction))
        return refuse("'" + original + "' is not a number");

    long long value = 0;
    const auto addDigit = [&](char c) {
        value = value * 10 + (c - '0');
        // Checked after every digit, so value stops at 99999 at the latest and cannot overflow
        // however long the text. Leading zeros cost nothing.
        return value <= 9999;
    };
    for (const char c : whole) {
        if (!addDigit(c))
            return refuse(original + " does not fit four digits at " + std::to_string(decimals) + " decimals");
    }
    for (size_t i = 0; i < fraction.size(); ++i) {
        // Surplus places may only be zeros: at 1 decimal "30.00" passes and "30.05" is refused.
        if (static_cast<int>(i) >= decimals) {
            if (fraction[i] != '0')
                return refuse(original + " has more decimals than the controller's " + std::to_string(decimals));
            continue;
        }
        if (!addDigit(fraction[i]))
            return refuse(original + " does not fit four digits at " + std::to_string(decimals) + " decimals");
    }
    // Missing places count towards the limit too: "1000" at 1 decimal would be 10000 and is
    // refused.
    for (size_t i = fraction.size(); static_cast<int>(i) < decimals; ++i) {
        if (!addDigit('0'))
            return refuse(original + " does not fit four digits at " + std::to_string(decimals) + " decimals");
    }
    *scaled = static_cast<int>(negative ? -value : value);
    return true;
}

std::string WriteSvText(int address, int scaled) {
    char text[40];
    // The sign has its own column, so the magnitude is printed: address 3 and -123 give
    // "03WXS0-0123". These 11 characters with STX, ETX and block check make up WRITE_FRAME_LENGTH,
    // which holds only for magnitudes up to 9999.
    std::snprintf(text, sizeof text, "%02dWXS0%c%04d", address, scaled < 0 ? '-' : ' ', scaled < 0 ? -scaled : scaled);
    return text;
}

std::string HexBytes(const unsigned char* data, int count) {
    if (data == nullptr || count <= 0)
        return {};
    std::string text(static_cast<size_t>(count) * 3, '\0'); // the last one for the terminating zero
    // Cuts the string to the returned length, so the terminating zero does not count as text.
    text.resize(static_cast<size_t>(WriteHexBytes(data, count, text.data())));
    return text;
}
