// SPDX-License-Identifier: GPL-3.0-or-later
// Words of orvelctl's command line that CLI11 does not read by itself: address lists with ranges
// and the command a mistyped word was meant to be.
#pragma once

#include <string>
#include <vector>

// "1-5,7,10:12" (a range with '-' or ':', as other bus tools write it) into the addresses in the
// order given, each once. Every address must be 1 to 99, written in decimal (a leading zero is no
// octal). False with a sentence in *error.
[[nodiscard]] bool ParseAddressList(const std::string& text, std::vector<int>* addresses, std::string* error);

// The candidate closest to word when it is a likely typing slip (at most two letters added, lost,
// changed or swapped, and fewer than the word has); empty when none is.
[[nodiscard]] std::string ClosestWord(const std::string& word, const std::vector<std::string>& candidates);
