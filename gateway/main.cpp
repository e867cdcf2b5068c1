// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway: many buses polled unattended into MQTT (with Home Assistant discovery) and
// Modbus TCP, as a systemd service or from a shell.
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bus_watch.h"
#include "config.h"
#include "gateway.h"
#include "log.h"
#include "owned_topics.h"
#include "service_access.h"
#include "sim_server.h"

namespace {

// Turns the command line into one of three modes: check a file and exit, poll the buses of a file,
// or poll two simulated ones, alone or beside a file's settings. A run loads the configuration,
// blocks the signals it will wait for, starts the demo buses if asked, then the Gateway. After
// that the main thread waits for signals with a timeout, and from that one loop stops, reloads,
// ticks the gateway and pings the watchdog. Failures travel as text in one shared error string.
constexpr int kExitFailure = 1;
constexpr int kExitConfig = 2;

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

// Two buses of simulated controllers: demo1 answering cleanly, demo2 with faults.
std::vector<std::unique_ptr<SimServer>> StartDemoBuses(std::string* error) {
    std::vector<std::unique_ptr<SimServer>> servers;
    SimOptions clean;
    SimOptions faulty;
    faulty.seed = 7;
    faulty.busFaults.badBcc = 0.05;
    faulty.busFaults.silence = 0.05;
    SimFaults deaf;
    deaf.silence = 1.0; // 05 never answers: offline from the start
    faulty.controllerFaults[5] = deaf;
    // The order counts: main takes index 0 as the first demo bus and index 1 as the second, at the
    // start and at a reload.
    for (SimOptions* o : {&clean, &faulty}) {
        auto server = std::make_unique<SimServer>(*o);
        // An empty vector tells the caller of the failure, since success gives two servers; a
        // server already started is destroyed with the local vector.
        if (!server->Start(error))
            return {};
        servers.push_back(std::move(server));
    }
    return servers;
}

} // namespace

int main(int argc, char** argv) {
    std::string configPath;
    std::string checkPath;
    bool demo = false;
    CLI::App app{kDescription, "orvel-gateway"};
    app.set_help_flag("-h,--help", "Show this help and exit");
    app.set_version_flag("-V,--version", std::string("orvel-gateway ") + ORVEL_VERSION, "Show the version and exit");
    app.footer(kFooter);
    auto* configOption = app.add_option("--config", configPath, "Poll the buses of FILE into MQTT and Modbus TCP")->type_name("FILE");
    auto* checkOption = app.add_option("--check", checkPath, "Check FILE and print what the gateway would do")->type_name("FILE");
    auto* demoOption = app.add_flag("--demo", demo,
                                  "Two simulated buses in this process (one with faults);\n"
                                  "with --config, FILE's [gateway], [mqtt] and [modbus]\n"
                                  "are used, else the broker 127.0.0.1:1883 and Modbus\n"
                                  "on 127.0.0.1:1502");
    // CLI11 leaves parse by exception for --help and --version too. Success derives from
    // ParseError, so its handler has to come first, or asking for help would end as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) { // --help or --version
        return app.exit(done);
    } catch (const CLI::ParseError& e) {
        return UsageError(e.what());
    }
    if (checkOption->count() > 0 && (configOption->count() > 0 || demoOption->count() > 0))
        return UsageError("--check goes alone: it only reads FILE");

    std::string error;
    if (!checkPath.empty()) {
        GatewayConfig config;
        // Short-circuiting keeps LoadConfig's message: WatchdogRefusal's text replaces it only
        // when the file loaded, and an empty text means no objection. The interval comes from
        // ServiceWatchdog() here; a run takes the one systemd gave this process.
        if (!LoadConfig(checkPath, false, &config, &error) ||
            !(error = WatchdogRefusal(config, ServiceWatchdog())).empty()) {
            LogLine(LogLevel::Error, "orvel-gateway: " + error);
            return kExitConfig;
        }
        // Root reads anything; the service's user does not.
        if (geteuid() == 0) {
            for (const std::string* file : {&config.file, &config.mqtt.passwordFile, &config.mqtt.cafile,
                                            &config.mqtt.capath, &config.mqtt.certfile, &config.mqtt.keyfile}) {
                if (const std::string why = file->empty() ? "" : ServiceCannotRead(*file); !why.empty())
                    LogLine(LogLevel::Warning, "orvel-gateway: warning: " + why);
            }
        }
        // What the controllers said of themselves when the service last ran, where it keeps it.
        if (const OwnedTopicsFile state(OwnedTopicsFile::PathFor(config.file)); !state.Path().empty()) {
            OwnedTopics owned;
            if (!state.Load(&owned, &error))
                LogLine(LogLevel::Warning, "orvel-gateway: warning: " + error);
            for (const std::string& why : BoundsBeyondDecimals(config, owned))
                LogLine(LogLevel::Warning, "orvel-gateway: warning: " + why);
        }
        std::fputs(DescribeConfig(config).c_str(), stdout);
        return 0;
    }
    if (configPath.empty() && !demo)
        return UsageError("give --config FILE, --check FILE or --demo");

    // Under systemd's watchdog, a bus it cannot judge in time is a configuration error.
    uint64_t watchdogUs = 0;
    // The 0 leaves the watchdog variables in the environment. A positive result means systemd
    // expects pings from this very process, at an interval in microseconds.
    const bool watchdog = sd_watchdog_enabled(0, &watchdogUs) > 0 && watchdogUs > 0;
    // Shared by the start and SIGHUP, so that a reload is held to the same checks as the start. On
    // false, error holds the reason.
    const auto loadChecked = [&](GatewayConfig* into) {
        return LoadConfig(configPath, demo, into, &error) &&
               (!watchdog || (error = WatchdogRefusal(*into, std::chrono::microseconds{watchdogUs})).empty());
    };
    GatewayConfig config;
    if (!configPath.empty() && !loadChecked(&config)) {
        LogLine(LogLevel::Error, error);
        return kExitConfig;
    }
    if (demo && configPath.empty()) {
        config.modbus.enabled = true;
    }

    // Blocked before any thread starts, so that only the wait below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&signals, s);
    // Threads inherit the mask of their creator. One started before this line could take SIGTERM
    // with its default action, which ends the process without the orderly stop below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN); // a broker or Modbus client gone mid-write is seen as a failed write

    // Declared before gateway, so destroyed after it: the simulated devices outlast the gateway
    // that polls them.
    std::vector<std::unique_ptr<SimServer>> demoBuses;
    if (demo) {
        demoBuses = StartDemoBuses(&error);
        if (demoBuses.empty()) {
            LogLine(LogLevel::Error, "demo buses: " + error);
            return kExitFailure;
        }
        AddDemoBuses(&config, demoBuses[0]->DevicePath(), demoBuses[1]->DevicePath());
    }

    Gateway gateway;
    if (!gateway.Start(config, &error)) {
        LogLine(LogLevel::Error, error);
        return kExitFailure;
    }
    LogLine(LogLevel::Info, "gateway " + config.name + " started: " + std::to_string(config.buses.size()) + " buses" +
                                (config.modbus.enabled ? ", Modbus TCP on " + config.modbus.host + ":" +
                                                             std::to_string(config.modbus.port)
                                                       : std::string()));
    // Sent only once Start has succeeded, so a unit of Type=notify does not count as started
    // before. Without systemd's notify socket sd_notify does nothing.
    sd_notify(0, "READY=1\nSTATUS=polling");

    // The watchdog is pinged at half its interval, and only while every bus thread is alive.
    timespec tick{1, 0};
    // The wait is the shorter of one second and half the interval. An interval of 1 s gives 500000
    // us, so 500000000 ns; one of 30 s keeps the 1 s tick. The test also keeps tv_nsec below a
    // full second, as sigtimedwait requires.
    if (watchdog && watchdogUs / 2 < 1000000)
        tick = {0, static_cast<long>(watchdogUs / 2 * 1000)};
    std::string reportedStall;
    for (;;) {
        siginfo_t info{};
        // Gives the signal's number, or -1 when the tick runs out, which matches neither test
        // below and goes on to the tick. Several SIGHUPs sent during a reload stay pending as one.
        const int sig = sigtimedwait(&signals, &info, &tick);
        if (sig == SIGTERM || sig == SIGINT)
            break;
        if (sig == SIGHUP) {
            if (configPath.empty()) {
                LogLine(LogLevel::Notice, "SIGHUP: no configuration file to reread");
                continue;
            }
            // systemd holds the service as reloading until READY=1 follows, so that is sent below
            // whether the reload worked or not.
            sd_notify(0, "RELOADING=1");
            // Loaded into an object of its own: a file with errors leaves the running
            // configuration untouched.
            GatewayConfig fresh;
            if (!loadChecked(&fresh)) {
                LogLine(LogLevel::Error, "configuration not reloaded, the old one keeps running: " + error);
            } else {
                // The simulated buses are not in FILE, so they are added again with the same
                // device paths, as before Start.
                if (demo)
                    AddDemoBuses(&fresh, demoBuses[0]->DevicePath(), demoBuses[1]->DevicePath());
                if (gateway.Reload(fresh, &error))
                    LogLine(LogLevel::Notice, "configuration reloaded from " + configPath);
                else
                    LogLine(LogLevel::Error, "configuration not reloaded, the old one keeps running: " + error);
            }
            sd_notify(0, "READY=1");
            continue;
        }
        gateway.Tick();
        // A stalled bus is said once; the watchdog, no longer pinged, restarts the service.
        const std::string stalled = gateway.StalledBus();
        if (!stalled.empty() && stalled != reportedStall)
            LogLine(LogLevel::Error, "bus " + stalled + " has stopped coming round its loop" +
                                         (watchdog ? ": the watchdog is no longer told all is well" : ""));
        // Set on each tick, also to empty: a bus that recovers and stalls again is reported again.
        reportedStall = stalled;
        if (watchdog && stalled.empty())
            sd_notify(0, "WATCHDOG=1");
    }
    sd_notify(0, "STOPPING=1");
    gateway.Stop();
    LogLine(LogLevel::Info, "gateway " + config.name + " stopped");
    return 0;
}
