// SPDX-License-Identifier: GPL-3.0-or-later
#include "command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
#include "bus_link.h"
#include "device_name.h"
#include "commands.h"
#include "interrupt.h"
#include "broker_address.h"
#include "mqtt_publisher.h"
#include "port_settings.h"

namespace {

// CLI11 reads integers with base 0, so "08" would be refused and "010" read as 8. Addresses are
// written with a leading zero here; every number is taken as plain decimal digits.
const CLI::Validator kDecimal(
    [](std::string& text) -> std::string {
        // all_of is true for empty text, so that case is refused by name. Signs, spaces and hex
        // fail too: -5 and 0x10 are no whole numbers here.
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "'" + text + "' is not a whole number";
        // Strips the leading zeros in place: 08 becomes 8, and 000, which has no other digit,
        // becomes 0. Because it rewrites the text, options apply it with transform, ahead of their
        // range or membership check.
        const size_t first = text.find_first_not_of('0');
        text = first == std::string::npos ? "0" : text.substr(first);
        return {};
    },
    "", "DECIMAL");

// Both ends are allowed. It runs after kDecimal, so 01 arrives as 1.
const CLI::Range kAddressRange(1, 99);

// The controllers speak only the console's speeds; another is a typing slip, never a setting.
const CLI::Validator kConsoleSpeed(
    [](const std::string& text) -> std::string {
        // Compares text, not numbers: 09600 matches only because kDecimal has already made it
        // 9600.
        for (const uint32_t speed : kSpeedTable) {
            if (text == std::to_string(speed))
                return {};
        }
        return text + " is not one of the controllers' speeds: " + SpeedTableText();
    },
    "", "SPEED");

// Help as other command-line tools write it: an option's value named by a word ("--speed BPS"),
// with none of the option library's type notation (INT:INT in [1 - 99], Excludes: --demo); the
// descriptions say what is allowed.
class PlainFormatter : public CLI::Formatter {
public:
    // Returns what the help prints after an option's name. The word comes from option_text, with a
    // space before it: "--speed" is followed by " BPS".
    std::string make_option_opts(const CLI::Option* option) const override {
        // Every option that takes a value names it; flags and positionals have nothing to add.
        if (!option->nonpositional() || option->get_option_text().empty())
            return {};
        return " " + option->get_option_text();
    }
};

// Serves only the guess for a mistyped command. The commands themselves are added in RunOrvelctl,
// so a new one has to be named here as well to be suggested.
const std::vector<std::string> kCommands = {"scan", "read", "write", "send", "poll"};

// Each line of a message on stderr, after the program's name.
int UsageError(const std::string& message) {
    // Splits at newlines so that each line carries the program's name. A newline at the very end
    // adds no empty line, since start then equals the size and the loop stops.
    size_t start = 0;
    while (start < message.size()) {
        const size_t end = message.find('\n', start);
        // On the last line end is npos; the count is then larger than what is left, and substr
        // cuts it at the end of the text.
        std::fprintf(stderr, "orvelctl: %s\n", message.substr(start, end - start).c_str());
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::fputs("orvelctl: run 'orvelctl --help' for the commands and options\n", stderr);
    return EXIT_USAGE;
}

// What CLI11 refused, said for a shell user: a word that is no command is named, with the
// command it was likely meant to be.
std::string ParseErrorText(const CLI::App& app, const CLI::ParseError& error) {
    // Empty when no command was recognised. Once one was, the mistake lies in its options or
    // values and the library's own sentence is used.
    if (app.get_subcommands().empty()) {
        const std::vector<std::string> rest = app.remaining();
        // A leading '-' marks an unknown option, which is left to the library's text. Any other
        // first word is taken for a command: "raed" is named, with "read" as the likely guess.
        if (!rest.empty() && !rest.front().empty() && rest.front().front() != '-') {
            std::string text = "unknown command '" + rest.front() + "'";
            const std::string guess = ClosestWord(rest.front(), kCommands);
            if (!guess.empty())
                text += "; did you mean '" + guess + "'?";
            return text;
        }
        // Nothing left over and something required means that the command itself is absent. Other
        // errors without a command, such as a bad --speed value, keep the library's message.
        if (rest.empty() && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr)
            return "no command given: scan, read, write, send or poll";
    }
    return error.what();
}

// The BUS part of a topic: one level, no wildcards.
bool ValidBusName(const std::string& bus) {
    // The name becomes one level of orvelseries/BUS/ADDR/pv: a '/' would add a level, and '+' and
    // '#' are MQTT wildcards that a published topic may not contain.
    return !bus.empty() && bus.find_first_of("/+#") == std::string::npos;
}

// Parses the address only to refuse a bad one as a usage error, and drops the result.
// StartPublisher parses the same text again and keeps it, so the default port has to be the same
// in both places.
const CLI::Validator kHostPort(
    [](std::string& text) -> std::string {
        BrokerAddress address;
        std::string error;
        return ParseBrokerAddress(text, 1883, &address, &error) ? std::string() : error;
    },
    "HOST[:PORT]", "HOSTPORT");

// Shown under the program's help and under each command's. It is written by hand beside the EXIT_
// constants, so a change of a status has to be made here too.
constexpr const char* kExitStatuses =
    "Exit status: 0 done; 1 no answer; 2 usage error; 3 the port failed (cannot open, lost while running);\n"
    "4 a rejected answer; 5 poll --mqtt: readings the broker did not acknowledge within --mqtt-wait;\n"
    "130 stopped by Ctrl+C (poll ends normally on Ctrl+C).";

// The line options belong to the program and not to a command, so a command's own help does not
// list them; this note in its footer points to them.
constexpr const char* kLineOptionsNote =
    "The line options (--device or --demo, --speed, --data, --parity, --stop, --timeout, --rs485) are\n"
    "listed by orvelctl --help; they go before or after the command.\n";


// The names arrive in lower case, because the options' IsMember transform replaces CSV by the
// listed csv. Whatever is neither csv nor jsonl is the table.
RowFormat FormatNamed(const std::string& name) {
    return name == "csv" ? RowFormat::Csv : name == "jsonl" ? RowFormat::Jsonl : RowFormat::Table;
}

// The line options, common to every command: parsed into text and numbers here, then made into
// the LineOptions that BusLink opens.
class LineArguments {
public:
    // The parser keeps references to these members and writes to them during parse, so this object
    // has to stay in place until parsing is over.
    explicit LineArguments(CLI::App& app) {
        app.add_flag("-v,--verbose", m_verbose, "Print each request and answer on stderr, in hex with the time");
        auto* device =
            app.add_option("--device", m_line.device,
                           "Serial device (/dev/ttyUSB0) or serial device server (tcp://HOST:PORT raw, "
                           "rfc2217://HOST:PORT with the line settings sent)")
                ->option_text("PATH");
        auto* demo =
            app.add_flag("--demo", m_line.demo, "Use the simulated bus on a pseudo-terminal instead of a device");
        // Giving both is refused at parse time, in whichever order they come.
        device->excludes(demo);
        demo->excludes(device);
        app.add_option("--speed", m_line.speed, "Bits per second, one of " + SpeedTableText() + " (default 9600)")
            ->option_text("BPS")
            ->transform(kDecimal)
            ->check(kConsoleSpeed);
        app.add_option("--data", m_line.dataBits, "Data bits: 7 or 8 (default 8)")
            ->option_text("BITS")
            ->transform(kDecimal)
            ->check(CLI::IsMember({7, 8}));
        // The transform both refuses other words and rewrites Odd to odd, the spelling that Line
        // compares with.
        app.add_option("--parity", m_parity, "none, odd or even (default none)")
            ->option_text("PARITY")
            ->transform(CLI::IsMember({"none", "odd", "even"}, CLI::ignore_case));
        app.add_option("--stop", m_line.stopBits, "Stop bits: 1 or 2 (default 1)")
            ->option_text("BITS")
            ->transform(kDecimal)
            ->check(CLI::IsMember({1, 2}));
        app.add_flag("--rs485", m_line.rs485,
                     "Kernel RS485 mode: the driver keys the transmitter (a driver that refuses is named, "
                     "and RTS keys it instead)");
        // The range starts at 1 because 0 is kept for "not given", which BusLink::Open replaces by
        // the computed default.
        app.add_option("--timeout", m_timeoutMs,
                       "Milliseconds to wait for an answer (default: the answer's time on the wire plus 100 ms); "
                       "the wait ends as soon as a whole answer is in")
            ->option_text("MS")
            ->transform(kDecimal)
            ->check(CLI::Range(1, 600000));
    }

    // A usage error's sentence, or empty.
    [[nodiscard]] std::string Check() const {
        // The device cannot simply be a required option, since --demo stands in for it.
        if (!m_line.demo && m_line.device.empty())
            return "give the serial device with --device PATH, or --demo for the simulated bus";
        // Weighs only the form of the name. A well-formed device that cannot be opened shows later
        // in OpenLink and ends with EXIT_PORT instead of a usage error.
        if (std::string why; !ParseDeviceName(m_line.device, nullptr, &why))
            return why;
        return {};
    }

    // Works on a copy, adding the two values that are parsed in another form: parity odd becomes 1
    // and even 2, and a timeout of 250 ms becomes 250000 microseconds.
    [[nodiscard]] LineOptions Line() const {
        LineOptions line = m_line;
        line.parity = m_parity == "odd" ? 1 : m_parity == "even" ? 2 : 0;
        line.timeout = std::chrono::milliseconds{m_timeoutMs};
        return line;
    }

    [[nodiscard]] bool Verbose() const { return m_verbose; }

private:
    LineOptions m_line;
    std::string m_parity = "none";
    // 0 means that --timeout was not given.
    int m_timeoutMs = 0;
    bool m_verbose = false;
};

// One subcommand: its constructor adds it and its options to the program's command line, Check
// weighs what was parsed, and Run carries it out on the open line.
class Command {
public:
    explicit Command(CLI::App* app) : m_app(app) {}
    virtual ~Command() = default;
    // The parser holds references to the members of the derived commands, so a copy would never
    // receive the parsed values.
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // True for the command named on the command line, once the program's parse has run.
    [[nodiscard]] bool Parsed() const { return m_app->parsed(); }
    // A usage error's sentence, or empty; line as the user gave it.
    [[nodiscard]] virtual std::string Check(const LineOptions& /*line*/) { return {}; }
    // Called after Check has returned empty and the line is open; the result is the program's exit
    // status.
    virtual int Run(BusLink& link) = 0;

protected:
    // Owned by the program's CLI::App, which has to outlive the command.
    CLI::App* m_app;
};

// Asks a set of addresses, given as a list or as a first and last one, either on the line as set
// or, with --sweep, at each of a series of settings.
class ScanCommand : public Command {
public:
    ScanCommand(CLI::App& app, const std::string& footer)
        : Command(app.add_subcommand("scan", "Ask each address for its PV, and each that answers for its SV; prints "
                                             "a line per controller the moment it has answered: address, PV, SV. "
                                             "A rejected answer is asked again, three tries in all; a controller "
                                             "whose answers were all rejected is named and makes the status 4")) {
        // Kept as text, because a list may hold ranges; Check turns it into numbers.
        m_app->add_option("ADDR", m_list, "Addresses to ask instead of --from to --to, e.g. 1-5,7,10:12");
        // The option is kept as well as its value: a --from 1 typed by the user looks the same as
        // the default, and only the option's count tells them apart.
        m_fromOption = m_app->add_option("--from", m_from, "First address (default 1)")
                           ->option_text("ADDR")
                           ->transform(kDecimal)
                           ->check(kAddressRange);
        m_toOption = m_app->add_option("--to", m_to, "Last address (default 99)")
                         ->option_text("ADDR")
                         ->transform(kDecimal)
                         ->check(kAddressRange);
        m_app->add_option("--format", m_format, "table, csv or jsonl (default table)")
            ->option_text("FORMAT")
            ->transform(CLI::IsMember({"table", "csv", "jsonl"}, CLI::ignore_case));
        m_app->add_flag("--sweep", m_sweep,
                        "Find the line's settings: try each speed that --speed takes, with 8N1, 8E1, 8O1, 8N2, "
                        "7E1 and 7O1 at each, asking each address for its PV; prints a line for each setting at "
                        "which controllers answered: speed, framing, addresses (CSV header "
                        "speed,framing,addresses; JSON lines with those names). Each setting waits the answer's "
                        "time on the wire at its speed plus 100 ms (or --timeout), so a sweep takes about 50 s "
                        "an address, most of it at the slowest speeds; give the addresses when you know them");
        m_app->footer(footer);
    }

    // Fills the scan options as well as weighing them, so Run depends on it. The range loop
    // appends to the addresses, so it is meant to be called once.
    std::string Check(const LineOptions& line) override {
        m_line = line;
        m_scan.setting = std::to_string(line.speed) + " " + FramingText(line.dataBits, line.parity, line.stopBits);
        std::string error;
        // Naming --from or --to with its default value counts as giving it, so "scan 5 --from 1"
        // is refused.
        if (!m_list.empty() && (m_fromOption->count() > 0 || m_toOption->count() > 0))
            return "give the addresses to scan as a list or with --from and --to, not both";
        if (!m_list.empty() && !ParseAddressList(m_list, &m_scan.addresses, &error))
            return error;
        // Such a range would ask nobody. Equal ends are fine and ask one address.
        if (m_list.empty() && m_from > m_to)
            return "--from " + std::to_string(m_from) + " is past --to " + std::to_string(m_to);
        // The test for an empty list sits in the loop condition, so nothing is added to a given
        // list. --from 3 --to 5 adds 3, 4 and 5.
        for (int a = m_from; m_list.empty() && a <= m_to; ++a)
            m_scan.addresses.push_back(a);
        m_scan.format = FormatNamed(m_format);
        return {};
    }

    int Run(BusLink& link) override {
        // Progress is for someone watching: with stderr sent to a file or a pipe it is left out.
        m_scan.progress = isatty(STDERR_FILENO) != 0;
        // The sweep also gets the line options, since it tries other settings than the one the
        // link was opened with.
        if (m_sweep)
            return RunSweep(link, {m_line, m_scan.addresses, m_scan.format, m_scan.progress}, stdout, stderr);
        return RunScan(link, m_scan, stdout, stderr);
    }

private:
    ScanOptions m_scan;
    // Kept from Check for the sweep.
    LineOptions m_line;
    bool m_sweep = false;
    int m_from = 1;
    int m_to = 99;
    std::string m_list;
    std::string m_format = "table";
    // Both are owned by the command's CLI::App and set in the constructor.
    CLI::Option* m_fromOption = nullptr;
    CLI::Option* m_toOption = nullptr;
};

// Reads one item of one controller; the parser has settled both arguments, so no Check of its own
// is needed.
class ReadCommand : public Command {
public:
    ReadCommand(CLI::App& app, const std::string& footer)
        : Command(app.add_subcommand("read", "One read of PV or SV; prints the value with its decimals")) {
        m_app->add_option("ADDR", m_address, "Address 1 to 99")->required()->transform(kDecimal)->check(kAddressRange);
        // The transform turns PV or Sv into lower case, which the comparison in Run relies on.
        m_app->add_option("ITEM", m_item, "pv or sv (in any case)")
            ->required()
            ->transform(CLI::IsMember({"pv", "sv"}, CLI::ignore_case));
        m_app->footer(footer);
    }

    int Run(BusLink& link) override { return RunRead(link, m_address, m_item == "sv", stdout, stderr); }

private:
    // Not an address; the argument is required, so a parsed one has replaced it before Run.
    int m_address = 0;
    std::string m_item;
};

// Writes the set value of one controller. The item is asked for so that the command reads like
// "read", and as sv is the one word accepted, Run does not pass it on.
class WriteCommand : public Command {
public:
    WriteCommand(CLI::App& app, const std::string& footer)
        : Command(app.add_subcommand("write", "Write SV (sv is the only item written); prints the value written")) {
        m_app->add_option("ADDR", m_address, "Address 1 to 99")->required()->transform(kDecimal)->check(kAddressRange);
        m_app->add_option("ITEM", m_item, "sv (in any case)")
            ->required()
            ->transform(CLI::IsMember({"sv"}, CLI::ignore_case));
        // Stays text up to RunWrite: whether it fits depends on the controller's decimals, which
        // are not known while parsing.
        m_app->add_option("VALUE", m_value,
                          "The value, e.g. 30.0 or -12.5; must fit four digits at the controller's decimals")
            ->required();
        m_app->footer(footer);
    }

    int Run(BusLink& link) override { return RunWrite(link, m_address, m_value, stdout, stderr); }

private:
    int m_address = 0;
    std::string m_item;
    std::string m_value;
};

// Sends a command text as typed and reports the exchange in detail.
class SendCommand : public Command {
public:
    SendCommand(CLI::App& app, const std::string& footer)
        : Command(app.add_subcommand("send", "Send a typed command (the text between STX and ETX, e.g. 01RXP0); "
                                             "prints request and answer in hex, the verdict and its reason")) {
        // Takes as many words as are given; Run puts them back together.
        m_app->add_option("TEXT", m_words,
                          "Command text; its third and fourth characters are RX or WX. Words after the first are "
                          "joined with single spaces, so 01WXS0 0300 needs no quotes")
            ->required();
        // Left unset when absent, which differs from 0: a count of 0 is an answer, no count makes
        // the command ask for it.
        m_app->add_option("--decimals", m_decimals,
                          "The controller's decimal count, to scale an SV answer with; without it a command on SV "
                          "asks the controller's PV first for its count")
            ->check(CLI::Range(0, 9));
        m_app->footer(footer);
    }

    int Run(BusLink& link) override {
        // The space goes before each word but the first: 01WXS0 and 0300 become "01WXS0 0300".
        // Text given in quotes is one word and keeps its own spacing.
        std::string text;
        for (const std::string& word : m_words)
            text += (text.empty() ? "" : " ") + word;
        return RunSend(link, text, m_decimals, stdout, stderr);
    }

private:
    std::vector<std::string> m_words;
    std::optional<int> m_decimals;
};

// Polls a list of addresses in rounds and, with --mqtt, publishes the readings. Check prepares the
// poll options, and Run starts the publisher before the polling and waits for its acknowledgements
// after it.
class PollCommand : public Command {
public:
    PollCommand(CLI::App& app, const std::string& footer)
        : Command(app.add_subcommand("poll", "PV and SV of each address, repeatedly, until --count rounds or Ctrl+C; "
                                             "one row per reading: time, address, item, value, verdict, detail")) {
        m_app->add_option("ADDR", m_list, "Addresses 1 to 99: a list with ranges, e.g. 1-5,7,10:12")->required();
        // 0 asks for no pause between rounds; the upper limit is one day, 24 x 60 x 60 x 1000 ms.
        m_app->add_option("--interval", m_intervalMs,
                          "Milliseconds from the start of one round to the next (default 1000)")
            ->option_text("MS")
            ->transform(kDecimal)
            ->check(CLI::Range(0, 86400000));
        m_app->add_option("--count", m_poll.count, "Rounds to poll; 0 (the default) polls until stopped (Ctrl+C)")
            ->option_text("N")
            ->transform(kDecimal);
        m_app->add_option("--format", m_format, "table, csv or jsonl (default table)")
            ->option_text("FORMAT")
            ->transform(CLI::IsMember({"table", "csv", "jsonl"}, CLI::ignore_case));
        AddMqttOptions();
        m_app->footer(footer);
    }

    std::string Check(const LineOptions& line) override {
        // Checked with or without --mqtt, as are the address list and the bus name below.
        if (!m_mqtt.password.empty() && m_mqtt.username.empty())
            return "--pw needs --username";
        std::string error;
        if (!ParseAddressList(m_list, &m_poll.addresses, &error))
            return error;
        m_poll.interval = std::chrono::milliseconds{m_intervalMs};
        m_poll.format = FormatNamed(m_format);
        if (m_bus.empty())
            m_bus = line.demo ? "demo" : line.device.substr(line.device.rfind('/') + 1);
        // Weighs the derived name too: a device path that ends in '/' leaves an empty one, which
        // is refused here.
        if (!ValidBusName(m_bus))
            return "the bus name '" + m_bus + "' cannot be a topic level (no '/', '+' or '#'); give --bus NAME";
        m_poll.bus = m_bus;
        return {};
    }

    // Without --mqtt the publisher stays null and the status of the polling is returned as it is.
    int Run(BusLink& link) override {
        std::unique_ptr<MqttPublisher> publisher;
        if (!m_mqttAt.empty()) {
            std::string error;
            publisher = StartPublisher(&error);
            // A publisher that cannot start ends the command before the first request goes out.
            if (!publisher)
                return UsageError(error);
            // Only lent to the polling; the unique_ptr above keeps it alive until the
            // acknowledgements have been waited for.
            m_poll.publisher = publisher.get();
        }
        const int status = RunPoll(link, m_poll, stdout, stderr);
        return publisher ? FinishPublishing(*publisher, status) : status;
    }

private:
    // Most values go straight into m_mqtt; host, port and status topic are added by
    // StartPublisher. Without --mqtt these options are still parsed, but no publisher is made from
    // them.
    void AddMqttOptions() {
        m_app->add_option("--mqtt", m_mqttAt,
                          "Publish accepted readings to this MQTT broker: HOST, HOST:PORT or [IPv6]:PORT "
                          "(default port 1883)")
            ->option_text("HOST[:PORT]")
            ->check(kHostPort);
        // 0 leaves no time for outstanding acknowledgements.
        m_app->add_option("--mqtt-wait", m_mqttWaitMs,
                          "Milliseconds to wait at the end for the broker to acknowledge every reading "
                          "published (default 5000); exit status 5 when some were not")
            ->option_text("MS")
            ->transform(kDecimal)
            ->check(CLI::Range(0, 600000));
        m_app->add_option("--bus", m_bus,
                          "BUS in the topics orvelseries/BUS/ADDR/pv|sv (default: the device's file name)")
            ->option_text("BUS");
        m_app->add_option("-i,--id", m_mqtt.clientId, "MQTT client id (default: chosen by the broker)")
            ->option_text("ID");
        // 65535 is the most that MQTT's 16-bit keepalive field can hold.
        m_app->add_option("-k,--keepalive", m_mqtt.keepalive, "MQTT keepalive in seconds, 5 to 65535 (default 60)")
            ->option_text("SECONDS")
            ->transform(kDecimal)
            ->check(CLI::Range(5, 65535));
        m_app->add_option("-u,--username", m_mqtt.username, "MQTT username")->option_text("NAME");
        m_app->add_option("-P,--pw", m_mqtt.password, "MQTT password")->option_text("PASSWORD");
        // The TLS file names and the version are taken as typed, with no check at this point.
        m_app->add_option("--cafile", m_mqtt.cafile, "TLS: file of trusted CA certificates (PEM)")->option_text("FILE");
        m_app->add_option("--capath", m_mqtt.capath, "TLS: directory of trusted CA certificates (PEM)")
            ->option_text("DIR");
        m_app->add_option("--cert", m_mqtt.certfile, "TLS: client certificate (PEM)")->option_text("FILE");
        m_app->add_option("--key", m_mqtt.keyfile, "TLS: client private key (PEM)")->option_text("FILE");
        m_app->add_option("--tls-version", m_mqtt.tlsVersion, "TLS: tlsv1.3 or tlsv1.2 (default: the library's)")
            ->option_text("VERSION");
        m_app->add_flag("--insecure", m_mqtt.insecure, "TLS: do not check the broker's host name in its certificate");
        m_app->add_flag("--tls-use-os-certs", m_mqtt.useOsCerts, "TLS: trust the system's CA certificates");
    }

    // Null with the reason in *error when the options cannot make a publisher.
    std::unique_ptr<MqttPublisher> StartPublisher(std::string* error) {
        BrokerAddress address;
        // The same text and default port as in kHostPort, this time for the result.
        if (!ParseBrokerAddress(m_mqttAt, 1883, &address, error))
            return nullptr;
        m_mqtt.host = address.host;
        m_mqtt.port = address.port;
        // Needs the bus name that Check has put into m_poll.
        m_mqtt.statusTopic = StatusTopic(m_poll.bus);
        // The publisher's reports go to stderr, so stdout carries only the rows of readings.
        auto publisher = std::make_unique<MqttPublisher>(
            m_mqtt, [](const std::string& report) { std::fprintf(stderr, "orvelctl: %s\n", report.c_str()); });
        if (!publisher->Start(error))
            return nullptr;
        return publisher;
    }

    // Waits for the broker's acknowledgements and stops the publisher; the exit status, with
    // EXIT_UNDELIVERED in place of an outcome of the bus when readings were left unacknowledged.
    int FinishPublishing(MqttPublisher& publisher, int status) const {
        using namespace std::chrono_literals;
        // Only what the broker acknowledged counts as published; the wait is bounded.
        const bool delivered = publisher.Flush(std::chrono::milliseconds{m_mqttWaitMs});
        // After a full delivery the stop gets two seconds to end in good order. Otherwise the
        // user's wait is already used up, and it gets none.
        publisher.Stop(delivered ? 2s : 0s);
        if (delivered)
            return status;
        const uint64_t accepted = publisher.Accepted();
        // Capped at the accepted count, because the subtraction below is unsigned and would wrap
        // to a huge number if delivered were larger. With 10 accepted and 7 delivered, 3 are
        // reported.
        const uint64_t done = std::min(publisher.Delivered(), accepted);
        // A reading replaced while it waited (by a newer one of the same value) never reached
        // the broker: it counts among those not acknowledged, and is said apart.
        std::string why;
        // Each cause is named only when it occurred. These counts explain the total and are not
        // added to it.
        if (publisher.Replaced() > 0)
            why += " (" + std::to_string(publisher.Replaced()) + " replaced by newer readings while it was away)";
        if (publisher.Dropped() > 0)
            why += " (" + std::to_string(publisher.Dropped()) + " dropped: too many topics waiting)";
        if (publisher.Refused() > 0)
            why += " (" + std::to_string(publisher.Refused()) + " refused by the broker)";
        std::fprintf(stderr, "orvelctl: %llu of %llu readings were not acknowledged by the MQTT broker %s%s\n",
                     static_cast<unsigned long long>(accepted - done), static_cast<unsigned long long>(accepted),
                     BrokerText(m_mqtt.host, m_mqtt.port).c_str(), why.c_str());
        // Undelivered readings replace an outcome of the bus, so a rejected answer (4) becomes 5.
        // Other statuses, such as a failed port (3), are kept, as they say why the polling itself
        // ended.
        if (status == EXIT_DONE || status == EXIT_NO_ANSWER || status == EXIT_REJECTED)
            return EXIT_UNDELIVERED;
        return status;
    }

    // Filled by the parser, by Check and, for the publisher, by Run.
    PollOptions m_poll;
    std::string m_list;
    int m_intervalMs = 1000;
    std::string m_format = "table";
    // Empty means that nothing is published.
    std::string m_mqttAt;
    int m_mqttWaitMs = 5000;
    // Empty until given with --bus or derived in Check.
    std::string m_bus;
    MqttOptions m_mqtt;
};

// The program's own options: help, version, exit statuses.
void DescribeProgram(CLI::App& app) {
    // Subcommands take over the formatter and the fallthrough setting when they are added, so this
    // function has to run before the commands are constructed.
    app.formatter(std::make_shared<PlainFormatter>());
    app.set_version_flag("-V,--version", std::string("orvelctl ") + ORVEL_VERSION, "Print the version and exit");
    app.set_help_flag("-h,--help", "Print this help and exit");
    // With no command the parse throws a RequiredError, which ParseErrorText puts into words.
    app.require_subcommand(1);
    // Lets a command hand options it does not know to the program, so "scan --demo" means the same
    // as "--demo scan".
    app.fallthrough();
    app.footer(kExitStatuses);
}

// Opens the line for the command; EXIT_DONE, or the status to end with.
int OpenLink(BusLink& link, const LineArguments& arguments) {
    std::string error;
    std::string warning;
    if (!link.Open(arguments.Line(), &error, &warning)) {
        std::fprintf(stderr, "orvelctl: %s\n", error.c_str());
        return EXIT_PORT;
    }
    // A warning comes from a line that did open, so it is printed and the command goes on.
    if (!warning.empty())
        std::fprintf(stderr, "orvelctl: %s\n", warning.c_str());
    // Set once the line is open and before the command runs, so its first request is traced too.
    if (arguments.Verbose())
        link.SetTrace(stderr);
    return EXIT_DONE;
}

} // namespace

// Builds the command line, parses it, weighs the line options and then the command's, opens the
// line and runs the one command. Each stage returns its own status on failure, so nothing is
// opened for a command line that has a mistake.
int RunOrvelctl(int argc, char** argv) {
    CLI::App app{"The bus of Orvel(N) Series controllers from a shell: scan it, read and write values,\n"
                 "send raw commands, poll readings as table, CSV or JSON lines and publish them over MQTT.",
                 "orvelctl"};
    DescribeProgram(app);
    LineArguments lineArguments(app);
    // Replaces the program's footer in each command's help, adding the note on the line options.
    const std::string footer = std::string(kLineOptionsNote) + kExitStatuses;
    // The commands hold the members that the parser writes to, so they live here until Run is
    // done. Declared after app, they are also destroyed before it, while their CLI::App pointers
    // are still valid.
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(std::make_unique<ScanCommand>(app, footer));
    commands.push_back(std::make_unique<ReadCommand>(app, footer));
    commands.push_back(std::make_unique<WriteCommand>(app, footer));
    commands.push_back(std::make_unique<SendCommand>(app, footer));
    commands.push_back(std::make_unique<PollCommand>(app, footer));

    try {
        // Fills the members of lineArguments and of the commands. Help and version requests leave
        // through the exception below as well.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and the version go to stdout and are no error.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(e) == 0 ? EXIT_DONE : EXIT_USAGE;
        return UsageError(ParseErrorText(app, e));
    }
    // require_subcommand(1) leaves exactly one parsed.
    Command& command = **std::find_if(commands.begin(), commands.end(), [](const auto& c) { return c->Parsed(); });
    // The line comes first: poll derives its bus name from the device, so its Check needs one that
    // has been accepted. Check must also precede Run, since it prepares the options Run uses.
    std::string problem = lineArguments.Check();
    if (problem.empty())
        problem = command.Check(lineArguments.Line());
    if (!problem.empty())
        return UsageError(problem);

    // Before any thread starts (the simulated bus, the publisher), so that only the waits take them.
    InstallInterruptHandling();
    BusLink link;
    // The link closes its port, and stops the simulated bus if there is one, when this function
    // returns.
    if (const int status = OpenLink(link, lineArguments); status != EXIT_DONE)
        return status;
    return command.Run(link);
}
