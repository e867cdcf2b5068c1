// SPDX-License-Identifier: GPL-3.0-or-later
#include "command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "bus_link.h"
#include "commands.h"
#include "interrupt.h"
#include "broker_address.h"
#include "mqtt_publisher.h"

namespace {

// CLI11 reads integers with base 0, so "08" would be refused and "010" read as 8. Addresses are
// written with a leading zero here; every number is taken as plain decimal digits.
const CLI::Validator kDecimal(
    [](std::string& text) -> std::string {
        // Signs are refused along with everything else that is no digit, so "-5" and "+5" fail
        // here, as does empty text. A non-empty return value is the error message; an empty one
        // means success.
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "'" + text + "' is not a whole number";
        // The text is rewritten in place and the later conversion sees the shortened form: "007"
        // becomes "7" and "010" becomes "10". Text made of zeros alone has no other digit to start
        // at, so it becomes a single "0".
        const size_t first = text.find_first_not_of('0');
        text = first == std::string::npos ? "0" : text.substr(first);
        return {};
    },
    "", "DECIMAL");

const CLI::Range kAddressRange(1, 99);

// Help as other command-line tools write it: an option's value named by a word ("--speed BPS"),
// with none of the option library's type notation (INT:INT in [1 - 99], Excludes: --demo); the
// descriptions say what is allowed.
class PlainFormatter : public CLI::Formatter {
public:
    // CLI11 calls this for what follows an option's name in the help. Only the option_text given
    // at registration is shown, so an option added without one gives no hint that it takes a
    // value.
    std::string make_option_opts(const CLI::Option* option) const override {
        // Every option that takes a value names it; flags and positionals have nothing to add.
        if (!option->nonpositional() || option->get_option_text().empty())
            return {};
        return " " + option->get_option_text();
    }
};

// Used to guess the command behind a mistyped one. It must hold the same names as the
// add_subcommand calls in RunOrvelctl; ParseErrorText spells them out once more for a missing
// command.
const std::vector<std::string> kCommands = {"scan", "read", "write", "send", "poll"};

// Each line of a message on stderr, after the program's name.
int UsageError(const std::string& message) {
    // The message is cut at its newlines so that each printed line carries the program's name. A
    // newline at the very end moves start to the message's size, which ends the loop without
    // printing an empty line.
    size_t start = 0;
    while (start < message.size()) {
        const size_t end = message.find('\n', start);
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
    // Without arguments, get_subcommands() lists the commands met while parsing. Once one was
    // recognised, the error concerns what came with it, and CLI11's own text is used.
    if (app.get_subcommands().empty()) {
        const std::vector<std::string> rest = app.remaining();
        // A leading dash points to an unknown option rather than a mistyped command, so such a
        // word is left to CLI11's message. For "orvelctl raed 1 pv" the first leftover word is
        // "raed", and that is the one named.
        if (!rest.empty() && !rest.front().empty() && rest.front().front() != '-') {
            std::string text = "unknown command '" + rest.front() + "'";
            const std::string guess = ClosestWord(rest.front(), kCommands);
            if (!guess.empty())
                text += "; did you mean '" + guess + "'?";
            return text;
        }
        // No option of the program itself is marked as required, so a RequiredError at this level
        // comes from require_subcommand.
        if (rest.empty() && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr)
            return "no command given: scan, read, write, send or poll";
    }
    return error.what();
}

// The BUS part of a topic: one level, no wildcards.
bool ValidBusName(const std::string& bus) {
    // A '/' would split the name into two topic levels, and MQTT does not allow '+' or '#' in a
    // topic that is published to.
    return !bus.empty() && bus.find_first_of("/+#") == std::string::npos;
}

// This only checks: the parsed address is thrown away and the text stays as typed. RunOrvelctl
// parses it again before polling, so both calls must use the same default port. Checking here
// refuses a bad address before the serial port is opened.
const CLI::Validator kHostPort(
    [](std::string& text) -> std::string {
        BrokerAddress address;
        std::string error;
        return ParseBrokerAddress(text, 1883, &address, &error) ? std::string() : error;
    },
    "HOST[:PORT]", "HOSTPORT");

// Footer of the main help and, after kLineOptionsNote, of each command's help. The numbers repeat
// enum ExitStatus by hand and must change together with it.
constexpr const char* kExitStatuses =
    "Exit status: 0 done; 1 no answer; 2 usage error; 3 the port failed (cannot open, lost while running);\n"
    "4 a rejected answer; 5 poll --mqtt: readings the broker did not acknowledge within --mqtt-wait;\n"
    "130 stopped by Ctrl+C (poll ends normally on Ctrl+C).";

constexpr const char* kLineOptionsNote =
    "The line options (--device or --demo, --speed, --data, --parity, --stop, --timeout, --rs485) are\n"
    "listed by orvelctl --help; they go before or after the command.\n";

} // namespace

// Parses into local variables, checks the rules that span several options, opens the bus and runs
// one command. These checks come before the port is opened, so a mistake they catch leaves the
// device untouched. CLI11 holds references to the variables bound below, so each must be declared
// before its option and stay alive until parse has returned.
int RunOrvelctl(int argc, char** argv) {
    const auto usage = [](const std::string& why) { return UsageError(why); };
    CLI::App app{"The bus of Orvel(N) Series controllers from a shell: scan it, read and write values,\n"
                 "send raw commands, poll readings as table, CSV or JSON lines and publish them over MQTT.",
                 "orvelctl"};
    // A subcommand copies the formatter, help flag and fallthrough setting of its parent at the
    // moment it is added, so these calls have to come before the first add_subcommand.
    app.formatter(std::make_shared<PlainFormatter>());
    app.set_version_flag("-V,--version", std::string("orvelctl ") + ORVEL_VERSION, "Print the version and exit");
    app.set_help_flag("-h,--help", "Print this help and exit");
    // Exactly one command must be given. The dispatch at the end relies on it: once scan, read,
    // write and send are ruled out, the command is poll.
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kExitStatuses);
    const std::string commandFooter = std::string(kLineOptionsNote) + kExitStatuses;

    LineOptions line;
    std::string parity = "none";
    // 0 stands for an option that was not given. It cannot be typed, because the range of
    // --timeout starts at 1.
    int timeoutMs = 0;
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Print each request and answer on stderr, in hex with the time");
    auto* device = app.add_option("--device", line.device, "Serial device, e.g. /dev/ttyUSB0")->option_text("PATH");
    auto* demo = app.add_flag("--demo", line.demo, "Use the simulated bus on a pseudo-terminal instead of a device");
    device->excludes(demo);
    demo->excludes(device);
    // The transform runs before the check, so the range is tested on the shortened decimal text:
    // "0009600" becomes "9600" and passes, while "0" is refused. The same order holds wherever an
    // option has both.
    app.add_option("--speed", line.speed, "Bits per second (default 9600)")
        ->option_text("BPS")
        ->transform(kDecimal)
        ->check(CLI::Range(1u, 4000000u));
    app.add_option("--data", line.dataBits, "Data bits: 7 or 8 (default 8)")
        ->option_text("BITS")
        ->transform(kDecimal)
        ->check(CLI::IsMember({7, 8}));
    // As a transform, IsMember also rewrites the text to the spelling in its list: "ODD" becomes
    // "odd". The comparisons after parsing therefore need only the lower-case words.
    app.add_option("--parity", parity, "none, odd or even (default none)")
        ->option_text("PARITY")
        ->transform(CLI::IsMember({"none", "odd", "even"}, CLI::ignore_case));
    app.add_option("--stop", line.stopBits, "Stop bits: 1 or 2 (default 1)")
        ->option_text("BITS")
        ->transform(kDecimal)
        ->check(CLI::IsMember({1, 2}));
    app.add_flag("--rs485", line.rs485,
                 "Kernel RS485 mode: the driver keys the transmitter (a driver that refuses is named, "
                 "and RTS keys it instead)");
    app.add_option("--timeout", timeoutMs,
                   "Milliseconds to wait for an answer (default: the answer's time on the wire plus 100 ms); "
                   "the wait ends as soon as a whole answer is in")
        ->option_text("MS")
        ->transform(kDecimal)
        ->check(CLI::Range(1, 600000));

    ScanOptions scan;
    int from = 1;
    int to = 99;
    std::string scanList;
    std::string scanFormat = "table";
    auto* scanCmd = app.add_subcommand("scan", "Ask each address for its PV, and each that answers for its SV; prints "
                                               "a line per controller the moment it has answered: address, PV, SV");
    scanCmd->add_option("ADDR", scanList, "Addresses to ask instead of --from to --to, e.g. 1-5,7,10:12");
    // The option pointers are kept because the value alone cannot tell a typed "--from 1" from the
    // default, while count() can.
    auto* fromOption = scanCmd->add_option("--from", from, "First address (default 1)")
                           ->option_text("ADDR")
                           ->transform(kDecimal)
                           ->check(kAddressRange);
    auto* toOption = scanCmd->add_option("--to", to, "Last address (default 99)")
                         ->option_text("ADDR")
                         ->transform(kDecimal)
                         ->check(kAddressRange);
    scanCmd->add_option("--format", scanFormat, "table, csv or jsonl (default table)")
        ->option_text("FORMAT")
        ->transform(CLI::IsMember({"table", "csv", "jsonl"}, CLI::ignore_case));
    scanCmd->footer(commandFooter);

    // Both read and write bind address and item. They can share them because only one command is
    // parsed in a run.
    int address = 0;
    std::string item;
    auto* readCmd = app.add_subcommand("read", "One read of PV or SV; prints the value with its decimals");
    readCmd->add_option("ADDR", address, "Address 1 to 99")->required()->transform(kDecimal)->check(kAddressRange);
    readCmd->add_option("ITEM", item, "pv or sv (in any case)")
        ->required()
        ->transform(CLI::IsMember({"pv", "sv"}, CLI::ignore_case));
    readCmd->footer(commandFooter);

    // Stays text until RunWrite, because the decimal count needed to scale it is known only after
    // the controller has answered.
    std::string value;
    auto* writeCmd = app.add_subcommand("write", "Write SV (sv is the only item written); prints the value written");
    writeCmd->add_option("ADDR", address, "Address 1 to 99")->required()->transform(kDecimal)->check(kAddressRange);
    writeCmd->add_option("ITEM", item, "sv (in any case)")->required()->transform(CLI::IsMember({"sv"}, CLI::ignore_case));
    writeCmd->add_option("VALUE", value, "The value, e.g. 30.0 or -12.5; must fit four digits at the controller's decimals")
        ->required();
    writeCmd->footer(commandFooter);

    std::vector<std::string> words;
    auto* sendCmd = app.add_subcommand("send", "Send a typed command (the text between STX and ETX, e.g. 01RXP0); "
                                               "prints request and answer in hex, the verdict and its reason");
    sendCmd->add_option("TEXT", words,
                        "Command text; its third and fourth characters are RX or WX. Words after the first are "
                        "joined with single spaces, so 01WXS0 0300 needs no quotes")
        ->required();
    sendCmd->footer(commandFooter);

    std::string pollList;
    int intervalMs = 1000;
    long long count = 0;
    std::string format = "table";
    std::string mqttAt;
    int mqttWaitMs = 5000;
    std::string bus;
    MqttOptions mqtt;
    auto* pollCmd = app.add_subcommand("poll", "PV and SV of each address, repeatedly, until --count rounds or Ctrl+C; "
                                               "one row per reading: time, address, item, value, verdict, detail");
    pollCmd->add_option("ADDR", pollList, "Addresses 1 to 99: a list with ranges, e.g. 1-5,7,10:12")->required();
    pollCmd->add_option("--interval", intervalMs, "Milliseconds from the start of one round to the next (default 1000)")
        ->option_text("MS")
        ->transform(kDecimal)
        ->check(CLI::Range(0, 86400000));
    pollCmd->add_option("--count", count, "Rounds to poll; 0 (the default) polls until stopped (Ctrl+C)")
        ->option_text("N")
        ->transform(kDecimal);
    pollCmd->add_option("--format", format, "table, csv or jsonl (default table)")
        ->option_text("FORMAT")
        ->transform(CLI::IsMember({"table", "csv", "jsonl"}, CLI::ignore_case));
    pollCmd->add_option("--mqtt", mqttAt,
                        "Publish accepted readings to this MQTT broker: HOST, HOST:PORT or [IPv6]:PORT "
                        "(default port 1883)")
        ->option_text("HOST[:PORT]")
        ->check(kHostPort);
    pollCmd->add_option("--mqtt-wait", mqttWaitMs,
                        "Milliseconds to wait at the end for the broker to acknowledge every reading "
                        "published (default 5000); exit status 5 when some were not")
        ->option_text("MS")
        ->transform(kDecimal)
        ->check(CLI::Range(0, 600000));
    pollCmd->add_option("--bus", bus, "BUS in the topics orvelseries/BUS/ADDR/pv|sv (default: the device's file name)")
        ->option_text("BUS");
    pollCmd->add_option("-i,--id", mqtt.clientId, "MQTT client id (default: chosen by the broker)")->option_text("ID");
    pollCmd->add_option("-k,--keepalive", mqtt.keepalive, "MQTT keepalive in seconds, 5 to 65535 (default 60)")
        ->option_text("SECONDS")
        ->transform(kDecimal)
        ->check(CLI::Range(5, 65535));
    pollCmd->add_option("-u,--username", mqtt.username, "MQTT username")->option_text("NAME");
    pollCmd->add_option("-P,--pw", mqtt.password, "MQTT password")->option_text("PASSWORD");
    pollCmd->add_option("--cafile", mqtt.cafile, "TLS: file of trusted CA certificates (PEM)")->option_text("FILE");
    pollCmd->add_option("--capath", mqtt.capath, "TLS: directory of trusted CA certificates (PEM)")->option_text("DIR");
    pollCmd->add_option("--cert", mqtt.certfile, "TLS: client certificate (PEM)")->option_text("FILE");
    pollCmd->add_option("--key", mqtt.keyfile, "TLS: client private key (PEM)")->option_text("FILE");
    pollCmd->add_option("--tls-version", mqtt.tlsVersion, "TLS: tlsv1.3 or tlsv1.2 (default: the library's)")
        ->option_text("VERSION");
    pollCmd->add_flag("--insecure", mqtt.insecure, "TLS: do not check the broker's host name in its certificate");
    pollCmd->add_flag("--tls-use-os-certs", mqtt.useOsCerts, "TLS: trust the system's CA certificates");
    pollCmd->footer(commandFooter);

    try {
        // CLI11 also throws for --help and --version, with Success as the exit code, so the
        // handler has to sort these from real errors.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and the version go to stdout and are no error.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(e) == 0 ? EXIT_DONE : EXIT_USAGE;
        return usage(ParseErrorText(app, e));
    }

    if (!line.demo && line.device.empty())
        return usage("give the serial device with --device PATH, or --demo for the simulated bus");
    if (scanCmd->parsed()) {
        std::string error;
        if (!scanList.empty() && (fromOption->count() > 0 || toOption->count() > 0))
            return usage("give the addresses to scan as a list or with --from and --to, not both");
        if (!scanList.empty() && !ParseAddressList(scanList, &scan.addresses, &error))
            return usage(error);
        // A reversed range would otherwise give an empty address list and a scan that asks nobody.
        if (scanList.empty() && from > to)
            return usage("--from " + std::to_string(from) + " is past --to " + std::to_string(to));
        // The test of scanList keeps the loop from adding to a list that was typed. "--from 3 --to
        // 5" gives 3, 4 and 5.
        for (int a = from; scanList.empty() && a <= to; ++a)
            scan.addresses.push_back(a);
        scan.format = scanFormat == "csv" ? RowFormat::Csv : scanFormat == "jsonl" ? RowFormat::Jsonl : RowFormat::Table;
    }
    if (!mqtt.password.empty() && mqtt.username.empty())
        return usage("--pw needs --username");
    line.parity = parity == "odd" ? 1 : parity == "even" ? 2 : 0;
    line.timeout = std::chrono::milliseconds{timeoutMs};

    PollOptions poll;
    if (pollCmd->parsed()) {
        std::string error;
        if (!ParseAddressList(pollList, &poll.addresses, &error))
            return usage(error);
        poll.interval = std::chrono::milliseconds{intervalMs};
        poll.count = count;
        poll.format = format == "csv" ? RowFormat::Csv : format == "jsonl" ? RowFormat::Jsonl : RowFormat::Table;
        // The part after the last '/' names the bus: "/dev/ttyUSB0" gives "ttyUSB0". Without a
        // '/', rfind returns npos and adding 1 wraps to 0, so the whole text is taken.
        if (bus.empty())
            bus = line.demo ? "demo" : line.device.substr(line.device.rfind('/') + 1);
        // A name derived from the device is tested like a typed one, with or without --mqtt. A
        // device path ending in '/' gives an empty name and is refused here.
        if (!ValidBusName(bus))
            return usage("the bus name '" + bus + "' cannot be a topic level (no '/', '+' or '#'); give --bus NAME");
        poll.bus = bus;
    }

    // Before any thread starts (the simulated bus, the publisher), so that only the waits take them.
    InstallInterruptHandling();

    BusLink link;
    std::string error;
    std::string warning;
    // Open can succeed and still leave a warning. An error ends the run with EXIT_PORT; a warning
    // is printed and the command goes on.
    if (!link.Open(line, &error, &warning)) {
        std::fprintf(stderr, "orvelctl: %s\n", error.c_str());
        return EXIT_PORT;
    }
    if (!warning.empty())
        std::fprintf(stderr, "orvelctl: %s\n", warning.c_str());
    if (verbose)
        link.SetTrace(stderr);

    if (scanCmd->parsed()) {
        // The bar is drawn with carriage returns and an escape sequence, which would clutter a log
        // file, so it needs a terminal on stderr.
        scan.progress = isatty(STDERR_FILENO) != 0;
        return RunScan(link, scan, stdout, stderr);
    }
    if (readCmd->parsed())
        return RunRead(link, address, item == "sv", stdout, stderr);
    if (writeCmd->parsed())
        return RunWrite(link, address, value, stdout, stderr);
    if (sendCmd->parsed()) {
        std::string text;
        // The space goes in front of each word but the first: "01WXS0" and "0300" become "01WXS0
        // 0300".
        for (const std::string& word : words)
            text += (text.empty() ? "" : " ") + word;
        return RunSend(link, text, stdout, stderr);
    }

    // Reached for poll alone. This pointer owns the publisher and poll.publisher only borrows it,
    // so it has to stay alive until RunPoll has returned.
    std::unique_ptr<MqttPublisher> publisher;
    if (!mqttAt.empty()) {
        BrokerAddress address;
        if (!ParseBrokerAddress(mqttAt, 1883, &address, &error))
            return usage(error);
        mqtt.host = address.host;
        mqtt.port = address.port;
        mqtt.statusTopic = StatusTopic(poll.bus);
        publisher = std::make_unique<MqttPublisher>(mqtt, [](const std::string& report) {
            std::fprintf(stderr, "orvelctl: %s\n", report.c_str());
        });
        if (!publisher->Start(&error))
            return usage(error);
        poll.publisher = publisher.get();
    }
    // The status is held back rather than returned, because the publisher still has readings to
    // hand over. That also applies when polling ended with a lost device or a stop signal.
    int status = RunPoll(link, poll, stdout, stderr);
    if (publisher) {
        using namespace std::chrono_literals;
        // Only what the broker acknowledged counts as published; the wait is bounded.
        const bool delivered = publisher->Flush(std::chrono::milliseconds{mqttWaitMs});
        // Stop gets time of its own only after full delivery. After a failed Flush it gets none,
        // so that nothing is added to the wait set by --mqtt-wait.
        publisher->Stop(delivered ? 2s : 0s);
        if (!delivered) {
            const uint64_t accepted = publisher->Accepted();
            // The counters are read one after the other, and min keeps the unsigned subtraction
            // below from wrapping if the delivered count is the larger. With 120 accepted and 117
            // delivered the message says 3 of 120.
            const uint64_t done = std::min(publisher->Delivered(), accepted);
            // A reading replaced while it waited (by a newer one of the same value) never reached
            // the broker: it counts among those not acknowledged, and is said apart.
            std::string why;
            if (publisher->Replaced() > 0)
                why += " (" + std::to_string(publisher->Replaced()) + " replaced by newer readings while it was away)";
            if (publisher->Dropped() > 0)
                why += " (" + std::to_string(publisher->Dropped()) + " dropped: too many topics waiting)";
            std::fprintf(stderr, "orvelctl: %llu of %llu readings were not acknowledged by the MQTT broker %s%s\n",
                         static_cast<unsigned long long>(accepted - done), static_cast<unsigned long long>(accepted),
                         BrokerText(mqtt.host, mqtt.port).c_str(), why.c_str());
            // Missing acknowledgements replace these three results only. EXIT_PORT stays as it is,
            // so a lost device is not hidden behind a broker problem.
            if (status == EXIT_DONE || status == EXIT_NO_ANSWER || status == EXIT_REJECTED)
                status = EXIT_UNDELIVERED;
        }
    }
    return status;
}
