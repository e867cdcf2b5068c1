// SPDX-License-Identifier: GPL-3.0-or-later
// The broker address parser (an MQTT host, a Modbus listen address) against its rules: an address
// it takes has a host and a port the network can use, and reads back the same from the text
// that messages print for it.
//
// Input: two bytes of a default port, then the text.
#include <cstdint>
#include <string>

#include "broker_address.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const int defaultPort = 1 + ((data[0] << 8) | data[1]) % 65535;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    BrokerAddress address;
    std::string why;
    if (!ParseBrokerAddress(text, defaultPort, &address, &why)) {
        FUZZ_CHECK(!why.empty(), "a refusal says why");
        return 0;
    }
    FUZZ_CHECK(!address.host.empty(), "an address taken has a host");
    FUZZ_CHECK(address.port >= 1 && address.port <= 65535, "an address taken has a port 1..65535");
    for (const char c : address.host) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(c != '[' && c != ']', "no bracket is left in the host");
        FUZZ_CHECK(byte > 0x20 && byte != 0x7F, "no space or control character is in the host");
    }
    FUZZ_CHECK(text.find(':') != std::string::npos || address.port == defaultPort,
               "without a port in the text, the default port");

    // What a log line prints for it is an address written as a user writes one.
    BrokerAddress again;
    std::string whyAgain;
    FUZZ_CHECK(ParseBrokerAddress(BrokerText(address.host, address.port), 1, &again, &whyAgain),
               "the printed address parses");
    FUZZ_CHECK(again.host == address.host && again.port == address.port, "the printed address reads back the same");
    return 0;
}
