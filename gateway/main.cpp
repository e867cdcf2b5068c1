// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway: many buses polled unattended into MQTT (with Home Assistant discovery) and
// Modbus TCP, as a systemd service or from a shell.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "check.h"
#include "exit_status.h"
#include "service.h"

namespace {

constexpr const char* kDescription =
    "Orvel(N) Series controllers on MQTT and Modbus TCP: many buses polled unattended.\n"
    "Give --config FILE, --check FILE, or --demo with or without --config FILE.";

constexpr const char* kFooter =
    "Polls every controller's PV and SV round-robin, one thread per bus, and publishes readings\n"
    "(PREFIX/GATEWAY/BUS/ADDR/pv|sv, retained, QoS 1), availability per controller, the gateway's\n"
    "status with a last will and Home Assistant discovery. SIGHUP rereads the configuration, all or\n"
    "nothing, and restarts only what changed; SIGTERM publishes offline and ends. Logs go to stderr,\n"
    "one line per change of state, with sd-daemon priority prefixes when stderr is the journal.\n"
    "--check run as root warns of files the service's user could not read. The keys of FILE:\n"
    "orvel-gateway.conf(5).";

int UsageError(const std::string& why) {
    std::fprintf(stderr, "orvel-gateway: %s\nTry 'orvel-gateway --help'.\n", why.c_str());
    return kExitConfig;
}

} // namespace

int main(int argc, char** argv) {
    // One malloc arena for the whole process, before any thread is started. glibc gives each new
    // thread an arena of its own (up to eight per core), and a bus thread's few allocations then
    // keep about a megabyte resident per bus: 128 buses of 30 controllers measured 101.8 MB
    // resident that way, 36.8 MB with a single arena, the CPU per reading the same (the bus
    // threads spend their time waiting on their lines, not in malloc). MALLOC_ARENA_MAX in the
    // environment still has the last word.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
        mallopt(M_ARENA_MAX, 1);
    ServiceOptions service;
    std::string checkPath;
    CLI::App app{kDescription, "orvel-gateway"};
    app.set_help_flag("-h,--help", "Show this help and exit");
    app.set_version_flag("-V,--version", std::string("orvel-gateway ") + ORVEL_VERSION, "Show the version and exit");
    app.footer(kFooter);
    auto* configOption =
        app.add_option("--config", service.configPath, "Poll the buses of FILE into MQTT and Modbus TCP")->type_name("FILE");
    auto* checkOption =
        app.add_option("--check", checkPath, "Check FILE and print what the gateway would do")->type_name("FILE");
    auto* demoOption = app.add_flag("--demo", service.demo,
                                    "Two simulated buses in this process (one with faults);\n"
                                    "with --config, FILE's [gateway], [mqtt] and [modbus]\n"
                                    "are used, else the broker 127.0.0.1:1883 and Modbus\n"
                                    "on 127.0.0.1:1502");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) { // --help or --version
        return app.exit(done);
    } catch (const CLI::ParseError& e) {
        return UsageError(e.what());
    }
    if (checkOption->count() > 0 && (configOption->count() > 0 || demoOption->count() > 0))
        return UsageError("--check goes alone: it only reads FILE");
    if (!checkPath.empty())
        return RunCheck(checkPath);
    if (service.configPath.empty() && !service.demo)
        return UsageError("give --config FILE, --check FILE or --demo");
    return RunService(service);
}
