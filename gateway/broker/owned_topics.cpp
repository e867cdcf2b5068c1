// SPDX-License-Identifier: GPL-3.0-or-later
#include "owned_topics.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "discovery.h"
#include "plain_file.h"
#include "topic_layout.h"

BusConfig OwnedTopics::WithFound(const BusConfig& bus, const std::set<int>& found) {
    BusConfig b = bus;
    if (!b.discover)
        return b;
    for (const int address : found) {
        const bool configured = std::any_of(b.controllers.begin(), b.controllers.end(),
                                            [address](const ControllerConfig& c) { return c.address == address; });
        if (!configured)
            b.controllers.push_back(FoundController(bus, address));
    }
    return b;
}

bool OwnedTopics::Ours(const GatewayConfig& config, const std::string& topic) {
    const std::string own = config.mqtt.topicPrefix + "/" + config.name + "/";
    if (topic.size() > own.size() && topic.compare(0, own.size(), own) == 0)
        return true;
    const Discovery discovery(config);
    return topic == discovery.Gateway().topic || discovery.BusOf(topic).has_value();
}

size_t OwnedTopics::MostOwnable(const GatewayConfig& config) {
    const Discovery discovery(config);
    const size_t perController = 3 + discovery.ControllerTopics("bus", 1).size(); // pv, sv, availability
    return 2 + 2 * std::max<size_t>(config.buses.size(), 1) * 99 * perController;
}

OwnedTopics OwnedTopics::Of(const GatewayConfig& config, const OwnedTopics& before) {
    const std::map<std::string, std::set<int>>& found = before.found;
    OwnedTopics owned;
    owned.gateway = config.name;
    owned.prefix = config.mqtt.topicPrefix;
    const TopicLayout layout(config.mqtt.topicPrefix, config.name);
    const Discovery discovery(config);
    owned.topics.insert(layout.Status());
    // Without discovery its topics are owned no longer, and so cleared.
    const bool entities = config.homeAssistant.discovery;
    if (entities)
        owned.topics.insert(discovery.Gateway().topic);
    for (const BusConfig& configured : config.buses) {
        const auto it = found.find(configured.name);
        const BusConfig b = it == found.end() ? configured : WithFound(configured, it->second);
        if (b.discover && it != found.end())
            owned.found[b.name] = it->second;
        if (const auto counts = before.decimals.find(b.name); counts != before.decimals.end())
            owned.decimals[b.name] = counts->second; // a controller answers as before
        owned.topics.insert(layout.Bus(b.name, "line"));
        if (entities)
            owned.topics.insert(discovery.Bus(b.name).topic);
        for (const ControllerConfig& c : b.controllers) {
            for (const char* leaf : {"pv", "sv", "availability", "health"})
                owned.topics.insert(layout.Controller(b.name, c.address, leaf));
            for (const std::string& topic : discovery.ControllerTopics(b.name, c.address))
                if (entities)
                    owned.topics.insert(topic);
        }
    }
    return owned;
}

std::string OwnedTopicsFile::PathFor(const std::string& configFile) {
    const char* directories = std::getenv("STATE_DIRECTORY");
    if (directories == nullptr || *directories == '\0' || configFile.empty())
        return {};
    // systemd lists one directory per StateDirectory= entry, separated by colons; the first is ours.
    std::string directory(directories);
    directory = directory.substr(0, directory.find(':'));
    // Named for the configuration: the instances of a template unit may share the directory.
    return (std::filesystem::path(directory) / std::filesystem::path(configFile).stem()).string() + ".owned.json";
}

bool OwnedTopicsFile::Load(OwnedTopics* owned, std::string* error) const {
    *owned = {};
    std::string text;
    std::string why;
    bool missing = false;
    // Read as the configuration is: a directory, a FIFO or a device where the file should be is
    // said at once, never waited on or read for ever.
    if (!ReadPlainFile(m_path, &text, &why, {kLargestFile, "a state file"}, &missing)) {
        if (missing)
            return true;
        *error = "cannot read the state file " + why;
        return false;
    }
    const nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    try {
        if (state.is_discarded() || !state.is_object())
            throw std::runtime_error("not a JSON object");
        if (state.contains("gateway")) // files of earlier versions say nothing of whose they are
            owned->gateway = state.at("gateway").get<std::string>();
        if (state.contains("prefix"))
            owned->prefix = state.at("prefix").get<std::string>();
        for (const auto& topic : state.at("topics"))
            owned->topics.insert(topic.get<std::string>());
        for (const auto& [bus, addresses] : state.at("found").items()) {
            for (const auto& address : addresses)
                owned->found[bus].insert(address.get<int>());
        }
        if (state.contains("decimals")) { // files of earlier versions have none
            for (const auto& [bus, counts] : state.at("decimals").items()) {
                for (const auto& [address, count] : counts.items())
                    owned->decimals[bus][std::stoi(address)] = count.get<int>();
            }
        }
    } catch (const std::exception& e) {
        *owned = {};
        *error = m_path + " is damaged (" + e.what() + ")";
        return false;
    }
    return true;
}

bool OwnedTopicsFile::Save(const OwnedTopics& owned, std::string* error) const {
    nlohmann::json state;
    state["gateway"] = owned.gateway;
    state["prefix"] = owned.prefix;
    state["topics"] = owned.topics;
    state["found"] = nlohmann::json::object();
    for (const auto& [bus, addresses] : owned.found)
        state["found"][bus] = addresses;
    state["decimals"] = nlohmann::json::object();
    for (const auto& [bus, counts] : owned.decimals) {
        for (const auto& [address, count] : counts)
            state["decimals"][bus][std::to_string(address)] = count;
    }
    const std::string text = state.dump(1) + "\n";
    const std::string fresh = m_path + ".new";
    const auto failed = [&](const std::string& what, const std::string& path) {
        *error = "cannot " + what + " " + path + ": " + std::strerror(errno);
        return false;
    };
    // Once opened the new copy is this save's: a save that fails leaves none of it behind.
    const auto abandon = [&](const std::string& what, const std::string& path, int descriptor) {
        failed(what, path); // errno before close and unlink touch it
        if (descriptor >= 0)
            close(descriptor);
        unlink(fresh.c_str());
        return false;
    };
    // O_NONBLOCK: a FIFO left at the path refuses at once rather than wait for a reader.
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return failed("write", fresh);
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return abandon("write", fresh, fd);
        done += static_cast<size_t>(n);
    }
    // On the disk before the rename makes it the file: a crash then finds the old file or the
    // whole new one, never a name for blocks not yet written.
    if (fsync(fd) != 0)
        return abandon("write", fresh, fd);
    close(fd);
    if (rename(fresh.c_str(), m_path.c_str()) != 0)
        return abandon("replace", m_path, -1);
    // The rename itself lives in the directory: kept once the directory is.
    const std::string directory = std::filesystem::path(m_path).parent_path().string();
    const int dir = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return failed("open", directory);
    const bool synced = fsync(dir) == 0;
    close(dir);
    if (!synced)
        return failed("write", directory);
    return true;
}

std::vector<std::string> BoundsBeyondDecimals(const GatewayConfig& config, const OwnedTopics& owned) {
    std::vector<std::string> said;
    for (const BusConfig& b : config.buses) {
        const auto counts = owned.decimals.find(b.name);
        if (counts == owned.decimals.end())
            continue;
        for (const ControllerConfig& c : b.controllers) {
            const auto count = counts->second.find(c.address);
            if (!c.allowWrite || count == counts->second.end() || count->second < 0 || count->second > 9)
                continue;
            const int decimals = count->second;
            const double scale = std::pow(10.0, decimals);
            const double lowest = kLowestCount / scale;
            const double highest = kHighestCount / scale;
            const auto say = [&](const char* key, double value, const char* beyond, double limit) {
                char text[320];
                std::snprintf(text, sizeof text,
                              "bus %s, controller %s: %s %g is %s %.*f, what it holds at the %d decimal%s it last "
                              "answered with; writes %s it are refused",
                              b.name.c_str(), AddressText(c.address).c_str(), key, value, beyond, decimals, limit,
                              decimals, decimals == 1 ? "" : "s", beyond);
                said.emplace_back(text);
            };
            // A bound within a count of the limit is the limit, written with fewer decimals.
            if (c.max > highest + 0.5 / scale)
                say("max", c.max, "above", highest);
            if (c.min < lowest - 0.5 / scale)
                say("min", c.min, "below", lowest);
        }
    }
    return said;
}
