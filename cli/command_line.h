// SPDX-License-Identifier: GPL-3.0-or-later
// orvelctl's command line: parses it with CLI11, opens the bus and runs the command.
#pragma once

// Returns the exit status: 0 done, 1 no answer, 2 usage error, 3 the port failed, 4 a rejected
// answer (130 when a stop signal ended a command other than poll).
int RunOrvelctl(int argc, char** argv);
