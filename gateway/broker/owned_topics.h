// SPDX-License-Identifier: GPL-3.0-or-later
// What the gateway keeps on the broker, retained, and so must take back once it is no longer its
// own: its status, its Home Assistant entities, each controller's readings and availability.
//
// Principles of operation:
// - What is owned follows from the configuration and the controllers its buses found; nothing is
//   ever learnt from the broker, where other gateways' messages live beside this one's.
// - A small file in the service's state directory remembers it between runs, so that what left
//   the configuration while the gateway was stopped (a controller, a bus, the gateway's old name)
//   is cleared at the next start. Without a state directory (a shell, --demo) only what leaves
//   while the gateway runs is cleared.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config.h"

struct OwnedTopics {
    // Whose it is: the gateway's name and topic prefix when it was saved (empty in files of
    // earlier versions).
    std::string gateway;
    std::string prefix;
    std::set<std::string> topics;
    std::map<std::string, std::set<int>> found; // bus -> addresses its discovery found
    // bus -> address -> the decimal count of the controller's latest PV answer, for --check to
    // hold the configured write bounds against (a controller tells it only when it answers)
    std::map<std::string, std::map<int, int>> decimals;

    // What config owns, with the controllers found before on buses that still discover, and the
    // decimal counts learnt before on buses still configured.
    static OwnedTopics Of(const GatewayConfig& config, const OwnedTopics& before);
    // A bus with the controllers its discovery found before, polled from the start.
    static BusConfig WithFound(const BusConfig& bus, const std::set<int>& found);
    // Whether topic is one config's gateway may ever own: under PREFIX/NAME/, or one of its own
    // Home Assistant ids. Whatever a state file says, nothing else is cleared.
    [[nodiscard]] static bool Ours(const GatewayConfig& config, const std::string& topic);
    // The most topics config could own: every bus of it with all 99 addresses, and as many
    // again for buses that left it. What one start clears is bounded by it.
    [[nodiscard]] static size_t MostOwnable(const GatewayConfig& config);
};

// One sentence for each writable controller of config whose min or max lies beyond what it can
// hold at the decimal count it last answered with (as owned records it): writes there are
// refused, and Home Assistant is offered less than the file says.
[[nodiscard]] std::vector<std::string> BoundsBeyondDecimals(const GatewayConfig& config, const OwnedTopics& owned);

class OwnedTopicsFile {
public:
    // The file of the gateway read from configFile, in the directory systemd gives the service
    // (STATE_DIRECTORY); empty when there is none.
    static std::string PathFor(const std::string& configFile);

    // Far beyond what the largest configuration owns (about 1 kB a controller).
    static constexpr long kLargestFile = 16 << 20;

    explicit OwnedTopicsFile(std::string path) : m_path(std::move(path)) {}
    [[nodiscard]] const std::string& Path() const { return m_path; }
    // A missing file owns nothing; false with a sentence in *error for one that cannot be read.
    bool Load(OwnedTopics* owned, std::string* error) const;
    // Replaces the file whole (a new file, on the disk, renamed over the old, and the rename on
    // the disk): a crash leaves one or the other.
    bool Save(const OwnedTopics& owned, std::string* error) const;

private:
    std::string m_path;
};
