// SPDX-License-Identifier: GPL-3.0-or-later
#include "topic_layout.h"

#include <cstdio>

// Padding to two digits matters beyond looks: ParseCommand takes exactly two digits, so address 3
// must go out as "03" for a command topic built here to be recognised again.
std::string AddressText(int address) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", address);
    return text;
}

TopicLayout::TopicLayout(std::string prefix, std::string gateway)
    : m_prefix(std::move(prefix)), m_gateway(std::move(gateway)) {}

std::string TopicLayout::Status() const {
    return m_prefix + "/" + m_gateway + "/status";
}

std::string TopicLayout::Controller(std::string_view bus, int address, std::string_view leaf) const {
    std::string topic = m_prefix + "/" + m_gateway + "/";
    topic.append(bus).append("/").append(AddressText(address)).append("/").append(leaf);
    return topic;
}

// The + stands for exactly one topic level, the address, so the broker also passes on texts that
// are no address; ParseCommand turns those down.
std::string TopicLayout::CommandFilter(std::string_view bus) const {
    std::string filter = m_prefix + "/" + m_gateway + "/";
    filter.append(bus).append("/+/sv/set");
    return filter;
}

std::optional<TopicLayout::Command> TopicLayout::ParseCommand(std::string_view topic) const {
    const std::string head = m_prefix + "/" + m_gateway + "/";
    constexpr std::string_view kTail = "/sv/set";
    // With <= at least one character is left between head and tail, and the unsigned subtraction
    // below cannot wrap.
    if (topic.size() <= head.size() + kTail.size() || topic.substr(0, head.size()) != head ||
        topic.substr(topic.size() - kTail.size()) != kTail)
        return std::nullopt;
    const std::string_view middle = topic.substr(head.size(), topic.size() - head.size() - kTail.size()); // BUS/ADDR
    const size_t slash = middle.rfind('/');
    // For "oven/03" slash is 4 and 7 - 4 - 1 = 2 digits follow; slash 0 would mean an empty bus
    // name.
    if (slash == std::string_view::npos || slash == 0 || middle.size() - slash - 1 != 2)
        return std::nullopt;
    const std::string_view bus = middle.substr(0, slash);
    if (bus.find('/') != std::string_view::npos)
        return std::nullopt;
    const char tens = middle[slash + 1];
    const char ones = middle[slash + 2];
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9')
        return std::nullopt;
    const int address = (tens - '0') * 10 + (ones - '0');
    // Two digits cannot exceed 99, so only "00" is left to refuse.
    if (address < 1)
        return std::nullopt;
    return Command{std::string(bus), address};
}
