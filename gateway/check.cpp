// SPDX-License-Identifier: GPL-3.0-or-later
#include "check.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "broker_options.h"
#include "bus_watch.h"
#include "config.h"
#include "discovery.h"
#include "exit_status.h"
#include "log.h"
#include "owned_topics.h"
#include "service_access.h"

namespace {

void Warn(const std::string& why) {
    LogLine(LogLevel::Warning, "orvel-gateway: warning: " + why);
}

// Root reads anything; the service's user does not.
void WarnOfUnreadableFiles(const GatewayConfig& config) {
    if (geteuid() != 0)
        return;
    for (const std::string* file : {&config.file, &config.mqtt.passwordFile, &config.mqtt.cafile, &config.mqtt.capath,
                                    &config.mqtt.certfile, &config.mqtt.keyfile}) {
        if (const std::string why = file->empty() ? "" : ServiceCannotRead(*file); !why.empty())
            Warn(why);
    }
}

// What the controllers said of themselves when the service last ran, where it keeps it.
void WarnOfBoundsBeyondDecimals(const GatewayConfig& config) {
    const OwnedTopicsFile state(OwnedTopicsFile::PathFor(config.file));
    if (state.Path().empty())
        return;
    OwnedTopics owned;
    std::string error;
    if (!state.Load(&owned, &error))
        Warn(error);
    for (const std::string& why : BoundsBeyondDecimals(config, owned))
        Warn(why);
}

// A unit Home Assistant does not know as a temperature loses the class (and its graphs' unit
// conversion) without a word there.
void WarnOfUnits(const GatewayConfig& config) {
    for (const BusConfig& b : config.buses) {
        for (const ControllerConfig& c : b.controllers) {
            if (!TemperatureUnit(c.unit))
                Warn("bus " + b.name + ": controller " + AddressText(c.address) + " (" + c.name + "): unit '" + c.unit +
                     "' is none Home Assistant takes as a temperature (\u00b0C, \u00b0F or K): its readings go "
                     "there without the temperature class");
        }
    }
}

} // namespace

int RunCheck(const std::string& path) {
    GatewayConfig config;
    std::string error;
    if (!LoadConfig(path, false, &config, &error)) {
        LogLines(LogLevel::Error, "orvel-gateway: ", error);
        return kExitConfig;
    }
    // What the start refuses beyond the file itself, all of it said in one run.
    std::vector<std::string> refused;
    if (error = WatchdogRefusal(config, ServiceWatchdog()); !error.empty())
        refused.push_back(error);
    if (std::string password; !config.mqtt.passwordFile.empty() && !ReadPassword(config.mqtt.passwordFile, &password, &error))
        refused.push_back(error);
    for (const std::string& why : refused)
        LogLine(LogLevel::Error, "orvel-gateway: " + why);
    if (!refused.empty())
        return kExitConfig;
    WarnOfUnreadableFiles(config);
    WarnOfBoundsBeyondDecimals(config);
    WarnOfUnits(config);
    std::fputs(DescribeConfig(config).c_str(), stdout);
    return 0;
}
