// SPDX-License-Identifier: GPL-3.0-or-later
// The gateway's configuration reader against its rules: any text either gives an error that names
// the file, line and column, or a configuration that keeps every limit: finite write limits within
// what a controller's digits hold, no control character in any string, topics without wildcards
// or empty levels, a bounded client id, unique bus names, devices and addresses.
//
// Input: the text of a configuration file.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "config.h"
#include "fuzz_check.h"

namespace {

// Only bytes below 0x20 and 0x7F count as control characters; bytes from 0x80 up pass, so UTF-8
// text is accepted, and so is an empty string.
bool Clean(const std::string& text) {
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would compare as -61, below 0x20, and be
        // taken for a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

// The empty test must come first, since front() and back() need at least one character. "a/b"
// passes; "/a", "a/" and "a//b" each hold an empty level and fail.
bool TopicPrefix(const std::string& topic) {
    return !topic.empty() && topic.find_first_of("+#") == std::string::npos && topic.front() != '/' &&
           topic.back() != '/' && topic.find("//") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The same text is read under both settings, with a fresh configuration and error each time,
    // so nothing carries over from the first pass to the second.
    for (const bool busesOptional : {false, true}) {
        GatewayConfig c;
        std::string error;
        if (!LoadConfigText(text, "fuzz.toml", busesOptional, &c, &error)) {
            // Static, so the pattern is compiled once and not for every input. The match covers
            // the whole string: an empty error, an empty message or a trailing newline fails.
            static const std::regex kWhere("^fuzz\\.toml:[0-9]+:[0-9]+: [^\\n]+(\\nfuzz\\.toml:[0-9]+:[0-9]+: [^\\n]+)*$");
            FUZZ_CHECK(std::regex_match(error, kWhere), "every error names the file, line and column, one a line");
            // Not a return: a text refused when buses are required may still be accepted when they
            // are optional.
            continue;
        }
        FUZZ_CHECK(busesOptional || !c.buses.empty(), "a gateway without --demo has buses");
        for (const std::string* s : {&c.name, &c.mqtt.host, &c.mqtt.clientId, &c.mqtt.username, &c.mqtt.passwordFile,
                                     &c.mqtt.cafile, &c.mqtt.capath, &c.mqtt.certfile, &c.mqtt.keyfile,
                                     &c.mqtt.tlsVersion, &c.mqtt.topicPrefix, &c.mqtt.discoveryPrefix, &c.modbus.host})
            FUZZ_CHECK(Clean(*s), "no control character in any string");
        FUZZ_CHECK(TopicPrefix(c.mqtt.topicPrefix) && TopicPrefix(c.mqtt.discoveryPrefix),
                   "topic prefixes without wildcards, empty levels or outer '/'");
        FUZZ_CHECK(c.mqtt.clientId.size() <= 256 && c.mqtt.username.size() <= 256, "a bounded client id and user");
        FUZZ_CHECK(c.mqtt.topicPrefix.size() <= 128 && c.mqtt.discoveryPrefix.size() <= 128 &&
                       c.mqtt.haStatusTopic.size() <= 128,
                   "prefixes that keep every topic a few hundred bytes");
        FUZZ_CHECK(c.mqtt.port >= 1 && c.mqtt.port <= 65535 && !c.mqtt.host.empty(), "a broker to reach");
        std::set<std::string> names, devices;
        for (const BusConfig& b : c.buses) {
            FUZZ_CHECK(Clean(b.name) && Clean(b.device) && !b.device.empty(), "a bus has a clean name and device");
            // insert() gives false in second for a value already in the set. Names and devices are
            // collected across all buses of one configuration.
            FUZZ_CHECK(names.insert(b.name).second, "bus names are unique");
            FUZZ_CHECK(devices.insert(b.device).second, "one bus per device");
            FUZZ_CHECK(!b.controllers.empty() || b.discover, "a bus has controllers or discovers them");
            // Begun anew for each bus, so address 5 may appear on two buses but not twice on one.
            std::set<int> addresses;
            for (const ControllerConfig& ctl : b.controllers) {
                FUZZ_CHECK(ctl.address >= 1 && ctl.address <= 99, "addresses 1..99");
                FUZZ_CHECK(addresses.insert(ctl.address).second, "an address once per bus");
                FUZZ_CHECK(Clean(ctl.name) && Clean(ctl.unit), "a controller's texts are clean");
                // NaN or infinity would fail the range check below as well; tested first, it is
                // reported as what it is.
                FUZZ_CHECK(std::isfinite(ctl.min) && std::isfinite(ctl.max), "write limits are finite");
                // Together the three comparisons keep both limits within -1999..9999; equal limits
                // pass.
                FUZZ_CHECK(ctl.min >= -1999 && ctl.max <= 9999 && ctl.min <= ctl.max,
                           "write limits within what four digits hold, in order");
            }
        }
    }
    return 0;
}
