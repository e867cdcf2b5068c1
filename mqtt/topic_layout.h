// SPDX-License-Identifier: GPL-3.0-or-later
// Where readings live on the broker. The gateway keeps one namespace per gateway, so that
// gateways sharing a broker never read, overwrite or clear each other's topics:
//
//   PREFIX/GATEWAY/status                  online, offline (the last will)
//   PREFIX/GATEWAY/BUS/ADDR/pv, .../sv     readings
//   PREFIX/GATEWAY/BUS/ADDR/availability   online, offline
//   PREFIX/GATEWAY/BUS/ADDR/sv/set         commands (the only topics the gateway reads, with
//                                          Home Assistant's status)
//   PREFIX/GATEWAY/BUS/ADDR/sv/result      the outcome of each command
//   PREFIX/GATEWAY/BUS/ADDR/health         the controller's answer time, error share, last write
//   PREFIX/GATEWAY/BUS/line                the bus's line: open, lost or opening, and its rates
//
// orvelctl polls one bus and has no gateway level: PREFIX/BUS/ADDR/pv|sv, its status at
// PREFIX/BUS/status (its one bus stands where a gateway's name does).
//
// ADDR is the controller's address in two digits. Bus names are unique within a gateway only.
// Topics are told apart level by level, never by a piece of text: bus line1 is not line1_x.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// A controller's address as it stands in topics and logs: two digits, "03".
[[nodiscard]] std::string AddressText(int address);

class TopicLayout {
public:
    TopicLayout() = default;
    // An empty gateway leaves its level out (orvelctl's layout).
    TopicLayout(std::string prefix, std::string gateway);

    [[nodiscard]] const std::string& Prefix() const { return m_prefix; }
    [[nodiscard]] const std::string& Gateway() const { return m_gateway; }

    [[nodiscard]] std::string Status() const;
    // PREFIX/GATEWAY/BUS/ADDR/leaf, leaf being "pv", "sv", "availability", "sv/set", "sv/result", "health".
    [[nodiscard]] std::string Controller(std::string_view bus, int address, std::string_view leaf) const;
    // PREFIX/GATEWAY/BUS/leaf, of the bus itself ("line").
    [[nodiscard]] std::string Bus(std::string_view bus, std::string_view leaf) const;
    // The filter that takes every command to one bus of this gateway.
    [[nodiscard]] std::string CommandFilter(std::string_view bus) const;

    // The bus and address of a command topic of this gateway; nothing for any other topic.
    struct Command {
        std::string bus;
        int address = 0;
    };
    [[nodiscard]] std::optional<Command> ParseCommand(std::string_view topic) const;
    // The BUS level of a topic below a bus of this gateway (PREFIX/GATEWAY/BUS/...); nothing for
    // the gateway's status or any other topic.
    [[nodiscard]] std::optional<std::string_view> BusOf(std::string_view topic) const;

private:
    // PREFIX/GATEWAY/, or PREFIX/ without a gateway level.
    [[nodiscard]] std::string Head() const;

    std::string m_prefix;
    std::string m_gateway;
};
