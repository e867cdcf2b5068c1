// SPDX-License-Identifier: GPL-3.0-or-later
// Lines for journald: stderr with the sd-daemon priority prefix when stderr is the journal (plain
// text on a terminal or a pipe), one line per change of state.
#pragma once

#include <string>

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// "<4>text\n" on stderr ("text\n" when it is not the journal), whole lines only even from several threads. Never waits on stderr's
// reader: a line it cannot take at once is dropped and counted, and the count is told in the
// next line that gets through.
void LogLine(LogLevel level, const std::string& text);
// Each line of lines (a configuration's faults, one a line) as a line of its own, after before.
void LogLines(LogLevel level, const std::string& before, const std::string& lines);
