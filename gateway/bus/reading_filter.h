// SPDX-License-Identifier: GPL-3.0-or-later
// Which readings of one value go to the broker with publish = "change": one that moved from the
// last one published by more than the deadband, and one unchanged for the heartbeat, so that a
// steady controller costs a message a minute per value and a consumer can still tell a steady
// value from a silent gateway.
#pragma once

#include <chrono>
#include <optional>

#include "config.h"

class ReadingFilter {
public:
    // anyChange: the deadband is zero whatever the configuration says (SV: a setting that changed
    // by one count changed).
    ReadingFilter(const ReadingsConfig& config, bool anyChange);

    // Whether the reading, raw digits at decimals, is to be published; if so it becomes the last
    // one published.
    bool Take(int raw, int decimals, std::chrono::steady_clock::time_point now);
    // The next reading is published whatever it says (the controller came back, say).
    void Forget() { m_last.reset(); }

private:
    struct Published {
        int raw = 0;
        int decimals = 0;
        std::chrono::steady_clock::time_point at;
    };
    bool m_every;
    std::optional<double> m_deadband; // none: one count at the reading's decimals
    std::chrono::steady_clock::duration m_heartbeat;
    std::optional<Published> m_last;
};
