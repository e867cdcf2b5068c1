// SPDX-License-Identifier: GPL-3.0-or-later
// The gateway's configuration: one TOML file, checked whole before anything uses it.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class PublishMode {
    Change, // a reading that moved past the deadband, or one unchanged for the heartbeat
    Every,  // every reading
};

// What a controller's sign and four digits hold, at no decimals; each decimal divides both by ten.
inline constexpr int kLowestCount = -1999;
inline constexpr int kHighestCount = 9999;

// Modbus unit ids a controller can be served under (0 in the configuration: none).
inline constexpr int kLowestModbusUnit = 1;
inline constexpr int kHighestModbusUnit = 247;

// How often a controller is asked and which of its readings go to the broker. Given for the
// gateway, a bus or one controller; each level takes the one above's unless it says otherwise.
struct ReadingsConfig {
    PublishMode publish = PublishMode::Change;
    std::optional<double> deadband; // none: one count at the controller's decimals
    int heartbeatS = 60;            // an unchanged reading is published again after this long
    int intervalMs = 0;             // shortest time between two polls of a controller; 0: none

    bool operator==(const ReadingsConfig&) const = default;
};

struct ControllerConfig {
    int address = 0;         // 1..99
    std::string name;        // "Oven 3"; default "Controller NN"
    std::string unit = "°C";
    double min = kLowestCount; // SV writes outside min..max are refused
    double max = kHighestCount;
    bool allowWrite = false;
    ReadingsConfig readings; // its own, or its bus's
    int modbusUnit = -1;     // 1..247, unique in the gateway; 0: not served over Modbus; -1: the address

    [[nodiscard]] int UnitId() const { return modbusUnit < 0 ? address : modbusUnit; }

    bool operator==(const ControllerConfig&) const = default; // what a reload compares
};

struct BusConfig {
    std::string name;        // one topic level
    std::string device;      // a /dev/serial/by-id/ path is best: it survives replugging
    int speed = 9600;
    int data = 8;
    int parity = 0;          // 0 none, 1 odd, 2 even
    int stop = 1;
    bool rs485 = false;
    int timeoutMs = 0;       // to the answer's first byte; 0: the longest answer's wire time + 100 ms
    int spacingMs = 0;       // shortest time between the starts of two requests
    int offlineAfter = 3;    // unanswered requests in a row
    bool discover = false;   // scan 01..99 at start and every discoverMinutes
    int discoverMinutes = 10;
    ReadingsConfig readings; // its own, or the gateway's; also of the controllers it discovers
    std::vector<ControllerConfig> controllers;
    // The bus served to TCP clients (the console, orvelctl) between the gateway's own requests.
    std::string shareHost;    // empty: not shared
    int sharePort = 0;
    bool shareWrites = false; // requests other than reads go to the line
    int shareClients = 4;     // connections at once
    int shareIdleS = 300;     // a client without a request for this long is closed

    [[nodiscard]] bool Shared() const { return !shareHost.empty(); }

    bool operator==(const BusConfig&) const = default; // what a reload compares
};

struct MqttConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string clientId;     // empty: DefaultClientId
    std::string username;
    std::string passwordFile; // the password is read from here, never given on a command line
    std::string cafile;
    std::string capath;
    std::string certfile;
    std::string keyfile;
    std::string tlsVersion;
    bool insecure = false;
    bool useOsCerts = false;
    std::string topicPrefix = "orvelseries";
    std::string discoveryPrefix = "homeassistant";
    std::string haStatusTopic = "homeassistant/status"; // "online" there: everything is published again

    bool operator==(const MqttConfig&) const = default; // what a reload compares
};

struct ModbusConfig {
    bool enabled = false;
    std::string host = "127.0.0.1";
    int port = 1502;
    int maxClients = 16;
    int idleTimeoutS = 60;   // a connection without a request for this long is closed

    bool operator==(const ModbusConfig&) const = default;
};

// The HTTP listener: the status page, /metrics and /status.json. Off unless [http] is given.
struct HttpConfig {
    bool enabled = false;
    std::string host = "127.0.0.1";
    int port = 0;

    bool operator==(const HttpConfig&) const = default;
};

// Home Assistant's side: discovery on unless turned off (then what was published is cleared).
struct HomeAssistantConfig {
    bool discovery = true;

    bool operator==(const HomeAssistantConfig&) const = default;
};

struct GatewayConfig {
    std::string file; // where it was read from; empty for the built-in demo
    std::string name = "gateway"; // from a file: the file's base name unless [gateway] names it
    ReadingsConfig readings;
    MqttConfig mqtt;
    ModbusConfig modbus;
    HttpConfig http;
    HomeAssistantConfig homeAssistant;
    std::vector<BusConfig> buses;
};

// Reads and checks path. False with "FILE:LINE:COLUMN: KEY: what is wrong" in *error. With
// busesOptional a file without [[bus]] is taken (for --demo, which brings its own buses).
[[nodiscard]] bool LoadConfig(const std::string& path, bool busesOptional, GatewayConfig* config, std::string* error);
// The same for the text of a file, named name in the errors.
[[nodiscard]] bool LoadConfigText(const std::string& text, const std::string& name, bool busesOptional,
                                  GatewayConfig* config, std::string* error);

// A controller that a bus's discovery found: named "Controller NN", with the bus's settings.
[[nodiscard]] ControllerConfig FoundController(const BusConfig& bus, int address);

// The client id of a gateway that names none: two gateways never take each other's session.
[[nodiscard]] std::string DefaultClientId(const std::string& gatewayName);

// What the gateway would do with the configuration, for --check.
[[nodiscard]] std::string DescribeConfig(const GatewayConfig& config);

// The configuration of --demo: the file's [gateway], [mqtt] and [modbus] (or the defaults with
// Modbus on 127.0.0.1:1502) and two buses named demo1 and demo2 on the given devices.
void AddDemoBuses(GatewayConfig* config, const std::string& device1, const std::string& device2);
