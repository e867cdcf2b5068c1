// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway running: the configuration read, the gateway started, systemd told it is ready
// and (while every bus thread comes round its loop) alive, SIGHUP rereading the configuration and
// SIGTERM or SIGINT ending it.
#pragma once

#include <string>

struct ServiceOptions {
    std::string configPath; // empty: --demo without a file
    bool demo = false;      // two simulated buses in this process
};

// Runs until a signal ends it; the exit status.
[[nodiscard]] int RunService(const ServiceOptions& options);
