// SPDX-License-Identifier: GPL-3.0-or-later
#include "topic_layout.h"

#include <cstdio>

// The zero padding has a minimum width of two, not a maximum: 3 gives "03", but 100 gives "100",
// which ParseCommand would not take back.
std::string AddressText(int address) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", address);
    return text;
}

TopicLayout::TopicLayout(std::string prefix, std::string gateway)
    : m_prefix(std::move(prefix)), m_gateway(std::move(gateway)) {}

// The closing slash makes the head comparisons in BusOf and ParseCommand end on a whole level:
// gateway "gw1" does not match a topic of "gw10".
std::string TopicLayout::Head() const {
    return m_gateway.empty() ? m_prefix + "/" : m_prefix + "/" + m_gateway + "/";
}

std::string TopicLayout::Status() const {
    return Head() + "status";
}

std::string TopicLayout::Controller(std::string_view bus, int address, std::string_view leaf) const {
    std::string topic = Head();
    topic.append(bus).append("/").append(AddressText(address)).append("/").append(leaf);
    return topic;
}

std::string TopicLayout::Bus(std::string_view bus, std::string_view leaf) const {
    std::string topic = Head();
    topic.append(bus).append("/").append(leaf);
    return topic;
}

std::string TopicLayout::CommandFilter(std::string_view bus) const {
    std::string filter = Head();
    filter.append(bus).append("/+/sv/set");
    return filter;
}

// The result is a view into the caller's topic, so it is valid only while those characters live.
std::optional<std::string_view> TopicLayout::BusOf(std::string_view topic) const {
    const std::string head = Head();
    if (topic.substr(0, head.size()) != head)
        return std::nullopt;
    const std::string_view rest = topic.substr(head.size());
    const size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos)
        return std::nullopt; // the status, or nothing below a bus
    return rest.substr(0, slash);
}

std::optional<TopicLayout::Command> TopicLayout::ParseCommand(std::string_view topic) const {
    const std::string head = Head();
    constexpr std::string_view kTail = "/sv/set";
    // The length test comes first: it keeps the tail's substr from wrapping below zero, and head
    // and tail from sharing a slash.
    if (topic.size() <= head.size() + kTail.size() || topic.substr(0, head.size()) != head ||
        topic.substr(topic.size() - kTail.size()) != kTail)
        return std::nullopt;
    const std::string_view middle = topic.substr(head.size(), topic.size() - head.size() - kTail.size()); // BUS/ADDR
    // For "line1/03" the slash is at 5 and 8 - 5 - 1 = 2 characters follow, as an address needs.
    const size_t slash = middle.rfind('/');
    if (slash == std::string_view::npos || slash == 0 || middle.size() - slash - 1 != 2)
        return std::nullopt;
    const std::string_view bus = middle.substr(0, slash);
    // rfind took the last slash, so another one here means an extra level, not a bus name.
    if (bus.find('/') != std::string_view::npos)
        return std::nullopt;
    const char tens = middle[slash + 1];
    const char ones = middle[slash + 2];
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9')
        return std::nullopt;
    const int address = (tens - '0') * 10 + (ones - '0');
    // Two digits cannot exceed 99, so only "00" is left to turn away.
    if (address < 1)
        return std::nullopt;
    return Command{std::string(bus), address};
}
