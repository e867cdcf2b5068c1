// SPDX-License-Identifier: GPL-3.0-or-later
// The text of an SV command (an MQTT payload "30.5", orvelctl's "write 03 sv -12.3") turned into
// the four digits a controller takes, against its rules: what it takes is a sign and at most four
// digits, exactly the number written at the controller's decimals, and reads back as itself.
//
// Input: one byte for the decimal count (10 and 11 are out of range), then the text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "reading_text.h"

namespace {

// raw at decimals as plain decimal text: -123 at one decimal is "-12.3".
std::string RawText(int raw, int decimals) {
    std::string digits = std::to_string(std::abs(raw));
    if (decimals > 0) {
        if (digits.size() <= static_cast<size_t>(decimals))
            digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<size_t>(decimals), ".");
    }
    return (raw < 0 ? "-" : "") + digits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int decimals = data[0] % 12;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    int raw = 0;
    std::string why;
    if (!ScaleValue(text, decimals, &raw, &why)) {
        FUZZ_CHECK(!why.empty(), "a refusal says why");
        return 0;
    }
    FUZZ_CHECK(decimals <= 9, "a decimal count past 9 takes nothing");
    FUZZ_CHECK(raw >= -9999 && raw <= 9999, "what is taken is a sign and four digits");
    // Only a sign, digits and one point were taken, with a digit somewhere.
    bool digit = false;
    int points = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        digit = digit || (c >= '0' && c <= '9');
        points += c == '.' ? 1 : 0;
        FUZZ_CHECK((c >= '0' && c <= '9') || c == '.' || (i == 0 && (c == '-' || c == '+')),
                   "only a leading sign, digits and a point are taken");
    }
    FUZZ_CHECK(digit && points <= 1, "a number has a digit and at most one point");
    // The same number: the text's value, with all its digits, is raw at the decimal count.
    const long double written = std::strtold(text.c_str(), nullptr);
    long double scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    FUZZ_CHECK(std::fabs(written * scale - raw) < 1e-6L, "the digits are the number written, exactly");
    // What the gateway reports for it reads back as the same digits.
    int again = 0;
    std::string whyAgain;
    FUZZ_CHECK(ScaleValue(RawText(raw, decimals), decimals, &again, &whyAgain) && again == raw,
               "the digits read back as their own text");
    return 0;
}
