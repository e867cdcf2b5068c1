// SPDX-License-Identifier: GPL-3.0-or-later
// CSV read back with Debian's libcsv in its strict mode, so that a test checks a file the way a
// parser other than our own writer reads it.
#pragma once

#include <string>
#include <vector>

using CsvTable = std::vector<std::vector<std::string>>;

// Every row and field of text; false with the parser's reason in *error when it refuses the text.
bool ParseCsv(const std::string& text, CsvTable& rows, std::string* error);
