// SPDX-License-Identifier: GPL-3.0-or-later
// Texts of values and times as the command line prints and takes them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "protocol.h"

// The reading's value with its decimals, as the console's readout shows it but without the
// padding, e.g. "-12.3".
[[nodiscard]] std::string ValueText(const Reading& reading);

// Turns a decimal text ("30", "-12.3", "+0.50") into the four digits a controller with that
// many decimals takes: 30.0 at one decimal is 300. Exact, no rounding: a text with more
// significant decimals than the controller has, or a magnitude past 9999 once scaled, is refused
// with a sentence in *error.
[[nodiscard]] bool ScaleValue(std::string_view text, int decimals, int* scaled, std::string* error);

// The text of a write of SV: address, "WXS0", the sign (space when positive) and four digits,
// e.g. "03WXS0 0300".
[[nodiscard]] std::string WriteSvText(int address, int scaled);

// Two upper-case hexadecimal digits per byte, separated by single spaces.
[[nodiscard]] std::string HexBytes(const unsigned char* data, int count);
