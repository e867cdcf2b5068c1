// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_filter.h"

#include <cmath>
#include <cstdlib>

ReadingFilter::ReadingFilter(const ReadingsConfig& config, bool anyChange)
    : m_every(config.publish == PublishMode::Every), m_deadband(anyChange ? std::optional<double>(0) : config.deadband),
      m_heartbeat(std::chrono::seconds(config.heartbeatS)) {}

bool ReadingFilter::Take(int raw, int decimals, std::chrono::steady_clock::time_point now) {
    bool publish = m_every || !m_last || m_last->decimals != decimals || now - m_last->at >= m_heartbeat;
    if (!publish) {
        // In counts at the reading's decimals, where the comparison is exact: a deadband of 0.5
        // at one decimal lets through a move of 6 counts, not one of 5.
        const double band = m_deadband ? *m_deadband * std::pow(10.0, decimals) : 1.0;
        publish = std::abs(raw - m_last->raw) > band + 1e-6;
    }
    if (publish)
        m_last = Published{raw, decimals, now};
    return publish;
}
