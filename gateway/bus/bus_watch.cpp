// SPDX-License-Identifier: GPL-3.0-or-later
#include "bus_watch.h"

#include <algorithm>
#include <cstdlib>

#include "answer_timing.h"
#include "protocol.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLeastWindow = 10s;
constexpr auto kBusySlack = 1s;  // a thread kept from the processor on a loaded machine
constexpr auto kWriteLimit = 100ms; // past twice its wire time, a request that does not go out is given up

std::string Seconds(std::chrono::microseconds d) {
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + "s";
}

} // namespace

std::string ReopenPauseText() {
    return std::to_string(kReopenPause.count()) + " s";
}

std::chrono::milliseconds LongestTurn(const BusConfig& bus) {
    const auto character = CharacterTime(static_cast<uint32_t>(bus.speed), bus.data, bus.parity, bus.stop);
    const auto firstByte = bus.timeoutMs > 0 ? std::chrono::microseconds{bus.timeoutMs * 1000LL}
                                             : DefaultFirstByteTimeout(character);
    // A request block and an answer read at most ANSWER_READ_MAX characters each way, then the gap.
    const auto wire = 2 * (2 * character * ANSWER_READ_MAX) + kWriteLimit + 50ms;
    const auto turn = std::chrono::milliseconds{bus.spacingMs} + firstByte + wire + kBusySlack;
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(turn),
                    std::chrono::milliseconds{kReopenPause + kBusySlack});
}

std::chrono::milliseconds StallWindow(const BusConfig& bus) {
    return std::max<std::chrono::milliseconds>(2 * LongestTurn(bus), kLeastWindow);
}

std::chrono::microseconds ServiceWatchdog() {
    if (const char* text = std::getenv("WATCHDOG_USEC"); text != nullptr) {
        char* end = nullptr;
        const unsigned long long us = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && us > 0)
            return std::chrono::microseconds{us};
    }
    return std::chrono::seconds{ORVEL_WATCHDOG_SEC};
}

std::string WatchdogRefusal(const GatewayConfig& config, std::chrono::microseconds watchdog) {
    for (const BusConfig& b : config.buses) {
        const auto window = StallWindow(b);
        if (window > watchdog)
            return "bus " + b.name + ": one request may take " + Seconds(LongestTurn(b)) +
                   " (spacing_ms, timeout_ms and the line's speed), so the bus is judged stalled only after " +
                   Seconds(window) + ", longer than the service's watchdog (WatchdogSec=" + Seconds(watchdog) +
                   "): lower spacing_ms or timeout_ms, or raise WatchdogSec to at least " + Seconds(window) +
                   " in a drop-in (systemctl edit)";
    }
    return {};
}
