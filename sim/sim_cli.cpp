// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim_cli.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include <CLI/CLI.hpp>

namespace {

// Turns the simulator's argument list into checked options, or into one error sentence.
// ParseSimCommandLine drives it: SplitArguments lets CLI11 sort the line into raw strings and
// flags, then the Read functions weigh those strings one group at a time and write into a single
// set of options, using the Parse functions for the small grammars such as ADDR:NAME=PROB. The
// groups run in a fixed order, since later ones rely on earlier results: faults need the final
// controllers, and a controller's faults start as a copy of the finished bus-wide ones. Failure
// travels as false with the sentence in *error, and the first problem ends the work.
const char kUsage[] =
    "Usage: orvel-sim [OPTION]...\n"
    "A bus of simulated temperature controllers on a pseudo-terminal (or a serial device).\n"
    "Prints the device path on one line, then answers read and write requests until SIGINT or\n"
    "SIGTERM. Requests: STX text ETX block-check with the text \"aaRXP0\" (read PV), \"aaRXS0\"\n"
    "(read SV) or \"aaWXS0 dddd\" (write SV: sign, four digits in the controller's decimals).\n"
    "\n"
    "Bus:\n"
    "  --controller ADDR[:pv=X,sv=Y,dec=N]\n"
    "                        a controller at address 1..99 with its process value, set value and\n"
    "                        decimal count 0..9 (defaults: dec=1, sv=0, pv=sv). Repeat for more;\n"
    "                        any --controller replaces the default bus of 01 (1 decimal), 03 (0),\n"
    "                        05 (2) and 12 (1, negative values)\n"
    "  --static              PV stays where it is (default: PV moves toward SV over time)\n"
    "\n"
    "Faults, each a probability 0..1 drawn per answer:\n"
    "  --fault NAME=PROB     for the whole bus\n"
    "  --fault ADDR:NAME=PROB\n"
    "                        for one controller, on top of the bus-wide ones\n"
    "      NAME is one of:\n"
    "        delay           the answer comes after --delay-ms\n"
    "        silence         no answer (a write still takes effect)\n"
    "        bad-bcc         the answer's block check is wrong\n"
    "        garbage         --garbage-bytes random bytes (never ACK) before the answer\n"
    "        split           fewer than 15 bytes, then the rest after --split-pause-ms\n"
    "        flood           --flood-bytes random bytes after the answer\n"
    "        wrong-address   the answer carries another address\n"
    "  --fault echo          every byte sent comes back at once, before any answer (a 2-wire\n"
    "                        adapter whose receiver stays on); for the whole bus, no PROB\n"
    "  --value-text ADDR=TEXT\n"
    "                        every answer of that controller carries TEXT from the sign on (sign,\n"
    "                        four digits, then the decimal count of a read answer; at most 6\n"
    "                        bytes, \\xHH for any byte) under a good block check, e.g. ' ----' for\n"
    "                        a controller showing a fault\n"
    "  --delay-ms MS         pause of the delay fault (default 300)\n"
    "  --split-pause-ms MS   pause inside a split answer (default 100)\n"
    "  --garbage-bytes N     size of the garbage (default 5)\n"
    "  --flood-bytes N       size of the flood (default 200)\n"
    "  --seed N              seed of the fault draws; the same seed and requests give the same\n"
    "                        faults (default 1)\n"
    "\n"
    "Line:\n"
    "  --device PATH         serve on this serial device (e.g. behind an RS485 converter keyed by\n"
    "                        RTS) instead of a new pseudo-terminal; raw, 8 data bits, no parity, 1 stop bit\n"
    "  --speed BPS           speed of --device, --pace or --strict-line: 300, 600, 1200, 1800, 2400,\n"
    "                        4800, 9600 (default), 19200, 38400, 57600, 115200, 230400, 460800 or\n"
    "                        921600\n"
    "  --link PATH           also make a symbolic link PATH to the device; removed on exit\n"
    "  --pace                as on a wire: requests count as in after their bytes' time at --speed\n"
    "                        (8N1), answers start a turnaround later and go out one byte per\n"
    "                        character time; --speed then also applies to a pseudo-terminal\n"
    "  --turnaround MS       the controller's pause before each answer with --pace (default 10)\n"
    "  --strict-line         with --speed, on a pseudo-terminal: a request sent while the terminal is\n"
    "                        set to another speed goes unanswered, as a controller at another speed\n"
    "                        hears only noise (a pseudo-terminal keeps its opener's speed, not the\n"
    "                        parity or data bits, so only the speed counts)\n"
    "\n"
    "Other:\n"
    "  --verbose             log every request, answer and fault on stderr\n"
    "  -h, --help            show this text\n"
    "  -V, --version         show the version\n"
    "\n"
    "Exit status: 0 when stopped by a signal, 1 when the line cannot be served, 2 for bad options.\n"
    "Example: orvel-sim --controller 3:pv=24.7,sv=25.0,dec=1 --fault 3:silence=0.2 --link /tmp/bus\n";

// Accepts a text only if strtod consumes it to the end, so "24.7" passes and "24.7x" or "abc"
// gives no value.
std::optional<double> ParseDouble(const std::string& text) {
    // An empty text needs its own test: strtod would stop at once on the terminating null, which
    // the end check below takes for a complete number.
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a leftover from an earlier call
    // would otherwise refuse a good number.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // "1e999" is caught through errno; "inf" and "nan" are valid to strtod and leave errno alone,
    // so isfinite has to refuse them. Later range checks can therefore compare without thinking of
    // NaN.
    if (*end != '\0' || errno != 0 || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Decimal digits only, within low..high. Both bounds must be 0 or more, because they are compared
// as unsigned values; high being a long long also guarantees that the result fits the return type.
std::optional<long long> ParseInteger(const std::string& text, long long low, long long high) {
    // strtoull accepts a sign and wraps a negative number round to a huge one: "-1" would become
    // the largest unsigned value without an error. Hence the first character is tested before the
    // conversion.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || value < static_cast<unsigned long long>(low) ||
        value > static_cast<unsigned long long>(high))
        return std::nullopt;
    return static_cast<long long>(value);
}

// One or two digits, so "3" and "03" both give 3 while "003" is refused by its length. 0 is
// refused too, which leaves it free to mean the whole bus in FaultSetting.
std::optional<int> ParseAddress(const std::string& text) {
    const auto address = text.size() <= 2 ? ParseInteger(text, 1, 99) : std::nullopt;
    if (!address)
        return std::nullopt;
    return static_cast<int>(*address);
}

// "ADDR:pv=X,sv=Y,dec=N" or "ADDR".
bool ParseController(const std::string& text, SimController* c, std::string* error) {
    const size_t colon = text.find(':');
    // Without a colon, npos makes substr return the whole text, so a bare "3" takes the same path
    // as "3:pv=20".
    const auto address = ParseAddress(text.substr(0, colon));
    if (!address) {
        *error = "'" + text + "' does not start with an address 1 to 99";
        return false;
    }
    *c = {*address, 0.0, 0.0, 1};
    if (colon == std::string::npos)
        return true;

    // Kept optional until the end, both to notice a setting given twice and to apply defaults that
    // depend on each other.
    std::optional<double> pv, sv;
    std::optional<long long> dec;
    const std::string settings = text.substr(colon + 1);
    size_t start = 0;
    // The test is <= so that an empty last item is still looked at: "pv=1," has length 5, the
    // second round starts at 5, finds an empty item and refuses it. After a proper last item,
    // comma equals the size and start lands one past it, which ends the loop. "3:" fails the same
    // way as a trailing comma.
    while (start <= settings.size()) {
        const size_t comma = std::min(settings.find(',', start), settings.size());
        const std::string item = settings.substr(start, comma - start);
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        // An item without "=" gets an empty value, which both number parsers refuse, so "pv" alone
        // ends in the error below.
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        bool ok = false;
        // The !pv, !sv and !dec tests refuse repeats: a second "pv=" matches no branch and ok
        // stays false, just as for an unknown key.
        if (key == "pv" && !pv)
            ok = (pv = ParseDouble(value)).has_value();
        else if (key == "sv" && !sv)
            ok = (sv = ParseDouble(value)).has_value();
        else if (key == "dec" && !dec)
            ok = (dec = ParseInteger(value, 0, 9)).has_value();
        if (!ok) {
            *error =
                "'" + item + "' in '" + text + "' is not one of pv=NUMBER, sv=NUMBER, dec=0..9 (each once)";
            return false;
        }
        start = comma + 1;
    }
    // SV is settled before PV because PV falls back to it: "3:sv=25" gives SV 25, PV 25 and one
    // decimal. Whether four digits can carry the values is not judged here but by
    // CheckControllers, once all controllers are known.
    c->sv = sv.value_or(0.0);
    c->pv = pv.value_or(c->sv);
    c->decimals = static_cast<int>(dec.value_or(1));
    return true;
}

// "ADDR=TEXT", TEXT with \xHH for any byte and \\ for a backslash.
bool ParseValueText(const std::string& text, int* address, std::string* bytes, std::string* error) {
    // The first "=" separates, so TEXT may itself contain further ones.
    const size_t eq = text.find('=');
    const auto parsed = eq == std::string::npos ? std::nullopt : ParseAddress(text.substr(0, eq));
    if (!parsed) {
        *error = "'" + text + "' is not ADDR=TEXT with an address 1 to 99";
        return false;
    }
    *address = *parsed;
    bytes->clear();
    for (size_t i = eq + 1; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes->push_back(text[i]);
            continue;
        }
        // The doubled backslash is tested before \xHH; the extra step over the second one keeps it
        // from starting an escape of its own.
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            bytes->push_back('\\');
            ++i;
            continue;
        }
        // The cast matters for bytes above 0x7F: where char is signed they would be negative, and
        // isxdigit is undefined for such values.
        const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        // The length test comes first, so the reads at i + 1 to i + 3 stay inside the text. In
        // "3=\x2D" the backslash is at 2 and the last digit at 5, with a size of 6, which just
        // fits.
        if (i + 3 >= text.size() || text[i + 1] != 'x' || !hex(text[i + 2]) || !hex(text[i + 3])) {
            *error = "'" + text + "': a backslash starts \\xHH or \\\\";
            return false;
        }
        // stoi cannot throw here, since both characters are known to be hex digits. The 3 added to
        // i below covers x and the two digits; the loop's own step covers the backslash.
        bytes->push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
        i += 3;
    }
    // The limit applies to the decoded bytes, not to the characters typed: "\x2D" counts as one.
    // No bytes at all is refused because an empty valueText means that the controller answers with
    // its real value.
    if (bytes->empty() || bytes->size() > VALUE_TEXT_MAX) {
        *error = "'" + text + "': the text has 1 to " + std::to_string(VALUE_TEXT_MAX) +
                 " bytes (sign, four digits, decimal count)";
        return false;
    }
    return true;
}

// One --fault setting, held back until the whole list is read so that ReadFaults can apply the
// settings in its own order. The name has already been found in SIM_FAULT_KINDS when ParseFault
// succeeds.
struct FaultSetting {
    int address; // 0: the whole bus
    std::string name;
    double probability;
};

// "NAME=PROB" or "ADDR:NAME=PROB".
bool ParseFault(const std::string& text, FaultSetting* setting, std::string* error) {
    const size_t colon = text.find(':');
    std::string rest = text;
    setting->address = 0;
    if (colon != std::string::npos) {
        const auto address = ParseAddress(text.substr(0, colon));
        if (!address) {
            *error = "'" + text + "' does not start with an address 1 to 99";
            return false;
        }
        setting->address = *address;
        rest = text.substr(colon + 1);
    }
    const size_t eq = rest.find('=');
    setting->name = rest.substr(0, eq);
    // Plain "echo" is taken by ReadFaults before this function is called, so what arrives here is
    // a form like "echo=1" or "3:echo", which gets a clearer sentence than an unknown name would.
    if (setting->name == "echo") {
        *error = "'" + text + "': echo is a fault of the whole line, given as --fault echo";
        return false;
    }
    if (!FindFaultKind(setting->name)) {
        // The names come from the same table that the lookup uses, so a fault added there appears
        // in this message by itself.
        std::string names;
        for (const SimFaultKind& kind : SIM_FAULT_KINDS)
            names += std::string(names.empty() ? "" : ", ") + kind.name;
        *error = "'" + setting->name + "' is no fault; use one of " + names;
        return false;
    }
    // The name is judged before the probability, so "slience=2" is reported as an unknown fault. A
    // missing "=PROB" and a probability that is no number share the sentence below.
    const auto probability = eq == std::string::npos ? std::nullopt : ParseDouble(rest.substr(eq + 1));
    if (!probability || *probability < 0.0 || *probability > 1.0) {
        *error = "'" + text + "' needs a probability from 0 to 1, e.g. " + setting->name + "=0.25";
        return false;
    }
    setting->probability = *probability;
    return true;
}

// The command line taken apart, each value still as written.
struct SimArguments {
    // Repeatable options, in the order in which they were written; that order decides which
    // setting wins when two faults name the same target.
    std::vector<std::string> controllers, faults, valueTexts;
    // Optional, so that an option left out differs from one given an empty value: the first keeps
    // the default, the second is refused by the later checks.
    std::optional<std::string> delay, splitPause, garbage, flood, seed, device, speed, link, turnaround;
    bool isStatic = false;
    bool pace = false;
    bool strictLine = false;
};

// CLI11 takes the line apart ("--name value" and "--name=value", repeated options, flags); the
// values are weighed afterwards, in this program's own words. The usage text is SimUsage's.
bool SplitArguments(const std::vector<std::string>& args, SimArguments* parts, SimCommandLine* line,
                    std::string* error) {
    // The app keeps pointers into *parts and *line and fills them during parse, so both must
    // outlive it.
    CLI::App app{"orvel-sim"};
    // Removes CLI11's built-in help, whose handling would end the parse with an exception. Help
    // and version are plain flags here: they are recorded, and the rest of the line is still read
    // and checked.
    app.set_help_flag();
    // Unknown arguments are collected instead of thrown, which lets the end of this function name
    // the first one in its own words.
    app.allow_extras();
    // disable_flag_override makes a flag refuse a value, so "--static=false" is an error; the
    // handler below turns it into "takes no value".
    app.add_flag("-h,--help", line->help)->disable_flag_override();
    app.add_flag("-V,--version", line->version)->disable_flag_override();
    app.add_flag("--static", parts->isStatic)->disable_flag_override();
    app.add_flag("--pace", parts->pace)->disable_flag_override();
    app.add_flag("--strict-line", parts->strictLine)->disable_flag_override();
    app.add_flag("--verbose", line->verbose)->disable_flag_override();
    const std::pair<const char*, std::vector<std::string>*> repeated[] = {{"--controller", &parts->controllers},
                                                                          {"--fault", &parts->faults},
                                                                          {"--value-text", &parts->valueTexts}};
    // Each occurrence takes exactly one value and all of them are kept. Without
    // allow_extra_args(false) a vector option could go on collecting: in "--fault echo foo" the
    // word foo is to be left over and reported as unexpected.
    for (const auto& [name, values] : repeated)
        app.add_option(name, *values)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->allow_extra_args(false);
    // Options with one value, where the last occurrence wins: "--seed 1 --seed 2" gives 2.
    const std::pair<const char*, std::optional<std::string>*> single[] = {
        {"--delay-ms", &parts->delay},    {"--split-pause-ms", &parts->splitPause},
        {"--garbage-bytes", &parts->garbage}, {"--flood-bytes", &parts->flood},
        {"--seed", &parts->seed},         {"--device", &parts->device},
        {"--speed", &parts->speed},       {"--link", &parts->link},
        {"--turnaround", &parts->turnaround}};
    // Names of the options that take a value, as CLI11 knows them. Both the splitting of "--name="
    // and the choice of error sentence depend on it, so a new option with a value must get into
    // this set; those in the single table do so in the loop below.
    std::set<std::string> withValue = {"--controller", "--fault", "--value-text"};
    for (const auto& [name, value] : single) {
        app.add_option(name, *value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        withValue.insert(name);
    }
    try {
        // CLI11 takes them from the back. An empty value written "--name=" goes in as a value of
        // its own, for the checks after this to name it.
        std::vector<std::string> reversed;
        // Walking the arguments backwards puts the first one at the end of the vector, where CLI11
        // starts.
        for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
            const bool emptyValue =
                arg->size() > 1 && arg->back() == '=' && withValue.count(arg->substr(0, arg->size() - 1)) > 0;
            if (emptyValue) {
                // The empty value is pushed before its name because the order is reversed: CLI11
                // meets "--link" first and then the empty text. ReadLine can then answer that it
                // expected a path.
                reversed.emplace_back();
                reversed.push_back(arg->substr(0, arg->size() - 1));
            } else {
                reversed.push_back(*arg);
            }
        }
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // Only the shape of the line fails here: find the first argument that does not fit it.
        for (size_t i = 0; i < args.size(); ++i) {
            const size_t eq = args[i].find('=');
            const std::string name = args[i].substr(0, eq);
            // Only the last argument can lack a value for want of anything after it, as in a line
            // ending with "--seed".
            if (withValue.count(name) && eq == std::string::npos && i + 1 == args.size()) {
                *error = name + " needs a value";
                return false;
            }
            // The lookup limits this sentence to known flags such as "--pace=1". A shape that fits
            // neither test falls through to CLI11's own message.
            if (!withValue.count(name) && eq != std::string::npos && app.get_option_no_throw(name) != nullptr) {
                *error = name + " takes no value";
                return false;
            }
        }
        *error = e.what();
        return false;
    }
    // Leftovers are looked at only after a successful parse, so an error in the shape of the line
    // is reported ahead of an unknown option.
    const std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
        const std::string& arg = extras.front();
        *error = arg.rfind("-", 0) == 0 ? "unknown option " + arg : "unexpected argument " + arg;
        return false;
    }
    return true;
}

// Reports a bad value in the same words for every option.
bool Bad(std::string* error, const char* name, const std::string& value, const std::string& expected) {
    *error = std::string(name) + " " + value + ": " + expected;
    // The constant result lets a caller set the sentence and fail in one return statement.
    return false;
}

// An optional whole number in [low, high] into *target; false with the sentence when it is not one.
template <typename T>
bool ReadNumber(const std::optional<std::string>& text, const char* name, long long low, long long high,
                const std::string& expected, T* target, std::string* error) {
    // An absent option counts as success and leaves *target as it was, which is how the defaults
    // survive.
    if (!text)
        return true;
    const auto value = ParseInteger(*text, low, high);
    if (!value)
        return Bad(error, name, *text, expected);
    *target = static_cast<T>(*value);
    return true;
}

// The pauses, sizes and seed; the fault sizes go to the bus-wide faults, on which each
// controller's own faults build.
bool ReadNumbers(const SimArguments& parts, SimOptions* options, std::string* error) {
    // The calls are chained with &&, so the first bad value stops the chain and its sentence is
    // not overwritten by a later one. Each upper limit must fit the type of its target, because
    // ReadNumber casts without a further check.
    SimFaults& bus = options->busFaults;
    const std::string ms = "expected milliseconds from 0 to ";
    return ReadNumber(parts.turnaround, "--turnaround", 0, 10000, ms + "10000", &options->turnaroundMs, error) &&
           ReadNumber(parts.delay, "--delay-ms", 0, 60000, ms + "60000", &bus.delayMs, error) &&
           ReadNumber(parts.splitPause, "--split-pause-ms", 0, 60000, ms + "60000", &bus.splitPauseMs, error) &&
           ReadNumber(parts.garbage, "--garbage-bytes", 1, 4096, "expected a count from 1 to 4096", &bus.garbageBytes,
                      error) &&
           ReadNumber(parts.flood, "--flood-bytes", 1, 65536, "expected a count from 1 to 65536", &bus.floodBytes,
                      error) &&
           ReadNumber(parts.seed, "--seed", 0, LLONG_MAX, "expected a number from 0 to " + std::to_string(LLONG_MAX),
                      &options->seed, error);
}

// The device or pseudo-terminal, its link and its speed.
bool ReadLine(const SimArguments& parts, SimOptions* options, std::string* error) {
    options->pace = parts.pace;
    // Empty paths are refused, so from here on an empty options->device means that no --device was
    // given; the checks on --strict-line and --speed rely on that.
    if (parts.device) {
        if (parts.device->empty())
            return Bad(error, "--device", *parts.device, "expected a path");
        options->device = *parts.device;
    }
    if (parts.link) {
        if (parts.link->empty())
            return Bad(error, "--link", *parts.link, "expected a path");
        options->symlink = *parts.link;
    }
    options->strictLine = parts.strictLine;
    if (parts.strictLine && !options->device.empty()) {
        *error = "--strict-line is for a pseudo-terminal: a --device runs at --speed itself";
        return false;
    }
    if (parts.strictLine && !parts.speed) {
        *error = "--strict-line needs --speed: the speed the controllers listen at";
        return false;
    }
    if (!parts.speed)
        return true;
    // The upper bound INT_MAX keeps the cast to int from changing the number before
    // IsSupportedSpeed sees it.
    const auto speed = ParseInteger(*parts.speed, 0, INT_MAX);
    if (!speed || !IsSupportedSpeed(static_cast<int>(*speed)))
        return Bad(error, "--speed", *parts.speed,
                   "expected one of 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, "
                   "115200, 230400, 460800, 921600");
    // A speed that nothing would use is an error, not silently ignored. This reads device, pace
    // and strictLine from the options, so they have to be set above.
    if (options->device.empty() && !options->pace && !options->strictLine) {
        *error = "--speed needs --device, --pace or --strict-line: a pseudo-terminal has no speed of its own";
        return false;
    }
    options->speed = static_cast<int>(*speed);
    return true;
}

// Any --controller replaces the whole list that the options started with; with none given, that
// list stays. The check runs on the final list in either case, since duplicates such as "3" and
// "03" only show when all controllers are together.
bool ReadControllers(const SimArguments& parts, SimOptions* options, std::string* error) {
    std::vector<SimController> controllers;
    for (const std::string& text : parts.controllers) {
        SimController c{};
        if (!ParseController(text, &c, error)) {
            *error = "--controller: " + *error;
            return false;
        }
        controllers.push_back(c);
    }
    if (!controllers.empty())
        options->controllers = controllers;
    const std::string problem = CheckControllers(options->controllers);
    if (!problem.empty()) {
        *error = "--controller: " + problem;
        return false;
    }
    return true;
}

// Fault and value-text settings for an address nobody has are refused through this, so the
// controllers must be final before either is read.
bool HasController(const SimOptions& options, int address) {
    return std::any_of(options.controllers.begin(), options.controllers.end(),
                       [address](const SimController& c) { return c.address == address; });
}

// Bus-wide settings first, whatever their place on the line, so that a controller's own faults
// build on them.
bool ReadFaults(const SimArguments& parts, SimOptions* options, std::string* error) {
    // Syntax is checked for the whole list first, so a malformed setting is reported before one
    // that names an absent controller.
    std::vector<FaultSetting> faults;
    for (const std::string& text : parts.faults) {
        if (text == "echo") {
            options->busFaults.echo = true;
            continue;
        }
        FaultSetting setting{};
        if (!ParseFault(text, &setting, error)) {
            *error = "--fault: " + *error;
            return false;
        }
        faults.push_back(setting);
    }
    SimFaults& bus = options->busFaults;
    // FindFaultKind cannot return null in these two loops, because ParseFault has refused unknown
    // names. Its member pointer picks the probability field to set; for a repeated fault the later
    // setting wins.
    for (const FaultSetting& f : faults) {
        if (f.address == 0)
            bus.*FindFaultKind(f.name)->probability = f.probability;
    }
    for (const FaultSetting& f : faults) {
        if (f.address == 0)
            continue;
        if (!HasController(*options, f.address)) {
            *error = "--fault " + std::to_string(f.address) + ":" + f.name + ": no controller has address " +
                     std::to_string(f.address);
            return false;
        }
        // The bus-wide faults are copied only when the controller gets its first entry; later
        // settings change that same entry. With "--fault 3:silence=0.5 --fault delay=0.1",
        // controller 3 ends up with silence 0.5 and delay 0.1, while the others have only the
        // delay. Sizes and pauses come along in the copy, so ReadNumbers must have run.
        SimFaults& own = options->controllerFaults.try_emplace(f.address, bus).first->second;
        own.*FindFaultKind(f.name)->probability = f.probability;
    }
    return true;
}

// Has to follow ReadFaults: an entry created earlier would be a copy without the bus-wide
// probabilities, and try_emplace would not refresh it.
bool ReadValueTexts(const SimArguments& parts, SimOptions* options, std::string* error) {
    for (const std::string& text : parts.valueTexts) {
        int address = 0;
        std::string bytes;
        if (!ParseValueText(text, &address, &bytes, error)) {
            *error = "--value-text: " + *error;
            return false;
        }
        if (!HasController(*options, address)) {
            *error = "--value-text " + text + ": no controller has address " + std::to_string(address);
            return false;
        }
        // A controller that already has faults keeps them and gains the text; one without starts
        // from the bus-wide faults, so the text does not exempt it from them. A second text for
        // the same address replaces the first.
        options->controllerFaults.try_emplace(address, options->busFaults).first->second.valueText = bytes;
    }
    return true;
}

} // namespace

// Returns static text, which the caller must not free.
const char* SimUsage() {
    return kUsage;
}

// On success *out is replaced as a whole. On failure it stays untouched, since everything is
// gathered in a local first, and *error holds the sentence.
bool ParseSimCommandLine(const std::vector<std::string>& args, SimCommandLine* out, std::string* error) {
    SimCommandLine line;
    SimArguments parts;
    if (!SplitArguments(args, &parts, &line, error))
        return false;
    // Inverted on purpose: the option asks for a PV that stands still, the setting says whether it
    // moves.
    line.options.pvMoves = !parts.isStatic;
    // The order is part of the logic: numbers before faults, because sizes and pauses are copied
    // per controller; controllers before faults and texts, because both look addresses up.
    if (!ReadNumbers(parts, &line.options, error) || !ReadLine(parts, &line.options, error) ||
        !ReadControllers(parts, &line.options, error) || !ReadFaults(parts, &line.options, error) ||
        !ReadValueTexts(parts, &line.options, error))
        return false;
    *out = std::move(line);
    return true;
}
