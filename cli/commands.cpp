// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "interrupt.h"
#include "iso_time.h"
#include "mqtt_publisher.h"
#include "port_settings.h"
#include "reading_text.h"
#include "topic_layout.h"
#include "verdict.h"

namespace {

// Runs the bus commands of orvelctl (scan, sweep, read, write, send, poll): results go to out,
// complaints and the progress bar to err, and the exit status is returned. An exchange passes
// through three stages: a frame is built and handed to Transact, Aborted or NotSent rules out a
// stop signal or a failed port, and JudgeExchange grades what came back. The decoded reading is
// used after an Accepted verdict. A PV answer brings its own decimal count but an SV answer needs
// one supplied, so the PV is asked first and its count handed on in a DecimalTable. Sweep alone
// reopens the link, once per speed and framing.
constexpr const char* kTopicPrefix = "orvelseries";

// One poll exchange for the PV or the SV. The decimals table matters for an SV; callers asking for
// a PV with nothing learnt yet pass an empty table. The result is ungraded: check it with Aborted
// or NotSent, then JudgeExchange, before using its reading.
Exchange AskItem(BusLink& link, int address, bool sv, const DecimalTable& decimals) {
    FrameBuffer buf;
    BuildPollRequest(buf, address, sv ? 1 : 0);
    return link.Transact(buf, POLL_BLOCK_LENGTH, decimals);
}

// A table that knows one controller's decimal count, learnt from its PV answer.
DecimalTable Known(int address, int decimals) {
    DecimalTable table;
    table.Keep(address, decimals);
    return table;
}

// A request that never left the port says nothing of the controller: the port failed.
bool NotSent(const Exchange& x, const BusLink& link, std::FILE* err) {
    // A lost line is left to the caller, which has its own message for it; without this test a
    // hang-up would be reported as a request not sent.
    if (x.sent == WriteOutcome::Sent || x.lineLost)
        return false;
    std::fprintf(err, "orvelctl: %s: not sent: %s\n", link.DevicePath().c_str(), x.notSent.c_str());
    return true;
}

// Exit status for an exchange that ended the command early; EXIT_DONE to go on.
int Aborted(const Exchange& x, const BusLink& link, std::FILE* err) {
    // The interruption is tested first, so a request cut short by a stop signal ends quietly with
    // its own status and is not reported as a port failure.
    if (x.interrupted)
        return EXIT_INTERRUPTED;
    if (NotSent(x, link, err))
        return EXIT_PORT;
    // NotSent has already let a lost line through as false, so this is the one place where Aborted
    // reports it.
    if (x.lineLost) {
        std::fprintf(err, "orvelctl: %s: the device has gone (hung up)\n", link.DevicePath().c_str());
        return EXIT_PORT;
    }
    return EXIT_DONE;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a new outcome is added. NoAnswer leaves the switch for the return at the end.
int StatusOf(const Verdict& verdict) {
    switch (verdict.kind) {
    case AnswerOutcome::Accepted:
        return EXIT_DONE;
    case AnswerOutcome::Rejected:
        return EXIT_REJECTED;
    case AnswerOutcome::NoAnswer:
        break;
    }
    return EXIT_NO_ANSWER;
}

void SayVerdict(std::FILE* err, int address, const char* item, const Verdict& verdict) {
    std::fprintf(err, "orvelctl: %s %s: %s%s%s\n", AddressText(address).c_str(), item, VerdictName(verdict.kind),
                 verdict.detail.empty() ? "" : ": ", verdict.detail.c_str());
}

// The controller's decimal count, from its PV answer. EXIT_DONE and *decimals set, or the status.
int LearnDecimals(BusLink& link, int address, int* decimals, std::FILE* err) {
    // An empty table is enough here, because the count is read out of the PV answer itself.
    const Exchange x = AskItem(link, address, false, DecimalTable{});
    if (const int stop = Aborted(x, link, err); stop != EXIT_DONE)
        return stop;
    // On a verdict other than Accepted the caller's *decimals stays untouched, so callers must
    // look at the returned status before using it.
    const Verdict verdict = JudgeExchange(x, address, 0);
    if (verdict.kind != AnswerOutcome::Accepted) {
        SayVerdict(err, address, "PV (for its decimal count)", verdict);
        return StatusOf(verdict);
    }
    *decimals = x.reading.nDecimals;
    return EXIT_DONE;
}

// A rejected answer shows that somebody is there; on a noisy bus it is asked again, up to this
// many times in all, as the console keeps a listed controller through two lost frames.
constexpr int kScanTries = 3;

// Read stop first: when it is not EXIT_DONE the exchange was never judged, and verdict holds a
// leftover from an earlier try or its initial value.
struct Asked {
    Exchange x;
    Verdict verdict;
    int stop = EXIT_DONE; // the status to end the command with; EXIT_DONE to go on
};

// One item, asked again while its answers are rejected; the last exchange and its verdict.
Asked AskUntilNotRejected(BusLink& link, int address, bool sv, const DecimalTable& decimals, std::FILE* err) {
    Asked asked;
    // Silence ends the loop at once, so an empty address costs a scan one timeout and not three.
    // With two rejected answers and then a good one, the third try's exchange and verdict are
    // returned; with three rejected ones, the last rejection is.
    for (int attempt = 0; attempt < kScanTries; ++attempt) {
        asked.x = AskItem(link, address, sv, decimals);
        asked.stop = Aborted(asked.x, link, err);
        if (asked.stop != EXIT_DONE)
            break;
        asked.verdict = JudgeExchange(asked.x, address, sv ? 1 : 0);
        if (asked.verdict.kind != AnswerOutcome::Rejected)
            break;
    }
    return asked;
}

std::string AddressList(const std::vector<int>& addresses) {
    std::string text;
    for (const int address : addresses)
        text += (text.empty() ? "" : ", ") + AddressText(address);
    return text;
}

// A one-line progress display on err, redrawn in place. Clear it before writing another message,
// or the text lands behind the bar. The destructor clears it too, which covers the early returns
// of the commands. It can't be copied, since a copy would erase the line again when destroyed.
class ProgressBar {
public:
    // A total of at least 1 keeps the division in Show defined when the address list is empty.
    ProgressBar(std::FILE* err, bool shown, int total) : m_err(err), m_shown(shown), m_total(std::max(total, 1)) {}
    ~ProgressBar() { Clear(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Before anything else is said on err, so that it starts on a clean line.
    void Clear() {
        if (m_shown) {
            // Carriage return, then the terminal sequence that erases to the end of the line.
            // Nothing is written when the bar is not shown, so redirected output stays free of
            // escape codes.
            std::fputs("\r\033[K", m_err);
            std::fflush(m_err);
        }
    }

    // Said before the address, e.g. the setting a sweep is at.
    void SetLabel(std::string label) { m_label = std::move(label) + "  "; }

    void Show(int done, int address, int found) {
        if (!m_shown)
            return;
        constexpr int width = 30;
        // The filled part is in whole characters, rounded down: 33 done of 99 gives 33 * 30 / 99 =
        // 10 marks and 20 blanks. Callers pass the number finished before the current address, so
        // the bar is never quite full.
        const int filled = done * width / m_total;
        // The precision cuts the literal to the filled length and the padded empty string makes up
        // the rest. The literal must hold at least width marks, so change the two together.
        std::fprintf(m_err, "\r[%.*s%*s] %3d/%d  %saddress %02d  found %d", filled, "##############################",
                     width - filled, "", done, m_total, m_label.c_str(), address, found);
        std::fflush(m_err);
    }

private:
    std::FILE* m_err;
    bool m_shown;
    int m_total;
    std::string m_label;
};

// Whether the answer's digits spell the scaled integer that was sent. Comparing integers leaves
// the decimal point out of it: a '-' sign with digits ending in 125 after zeros gives -125 and
// matches a scaled value of -125.
bool AnswerCarries(const Exchange& x, int scaled) {
    const unsigned char* a = x.Answer();
    // The length check comes before the sign and the digits are read, so a short answer counts as
    // not carrying the value and is not read past its end.
    if (x.AnswerCount() < ANSWER_DIGITS_POS + ANSWER_DIGIT_COUNT)
        return false;
    const bool negative = a[ANSWER_SIGN_POS] == '-';
    int magnitude = 0;
    for (int i = ANSWER_DIGITS_POS; i < ANSWER_DIGITS_POS + ANSWER_DIGIT_COUNT; ++i)
        magnitude = magnitude * 10 + (a[i] - '0');
    return (negative ? -magnitude : magnitude) == scaled || (magnitude == 0 && scaled == 0);
}

// The line options of one setting of a sweep: the device and timeout as given, speed and framing
// the setting's.
LineOptions LineAt(LineOptions line, uint32_t speed, const Framing& framing) {
    // The parameter is a copy, so the caller's options keep the line as the user gave it; RunSweep
    // needs them unchanged to test the device again.
    line.speed = speed;
    line.dataBits = framing.dataBits;
    line.parity = framing.parity;
    line.stopBits = framing.stopBits;
    return line;
}

// Who answered at one setting of a sweep, each address asked for its PV as a scan asks it.
struct Heard {
    std::vector<int> addresses;
    bool rejected = false; // an address whose answers there were all rejected
    int stop = EXIT_DONE;  // the status to end the command with; EXIT_DONE to go on
};

// Asks the whole address list at the setting the link is open at. The counter behind done belongs
// to the sweep and runs on across settings, so that the bar spans the entire sweep. Silent
// addresses are passed over without a message; rejected ones are reported under the setting's
// name.
Heard AskAtSetting(BusLink& link, const std::vector<int>& addresses, const std::string& setting, ProgressBar& bar,
                   int* done, int answered, std::FILE* err) {
    Heard heard;
    const std::string item = "PV at " + setting;
    for (const int address : addresses) {
        bar.Show((*done)++, address, answered);
        const Asked pv = AskUntilNotRejected(link, address, false, DecimalTable{}, err);
        if (pv.stop != EXIT_DONE) {
            // Addresses heard before the stop stay in the result, but RunSweep returns on stop
            // without writing a row for them.
            heard.stop = pv.stop;
            break;
        }
        if (pv.verdict.kind == AnswerOutcome::Accepted)
            heard.addresses.push_back(address);
        if (pv.verdict.kind == AnswerOutcome::Rejected) {
            heard.rejected = true;
            bar.Clear();
            SayVerdict(err, address, item.c_str(), pv.verdict);
        }
    }
    return heard;
}

} // namespace

std::string ReadingTopic(const std::string& bus, int address, bool sv) {
    return TopicLayout(kTopicPrefix, {}).Controller(bus, address, sv ? "sv" : "pv");
}

std::string StatusTopic(const std::string& bus) {
    return TopicLayout(kTopicPrefix, bus).Status(); // its one bus where a gateway's name stands
}

std::string FramingText(int dataBits, int parity, int stopBits) {
    // Parity is an index into the letters: 0 is N, 1 is O, 2 is E, so 8, 2, 1 gives 8E1. The range
    // test keeps the index inside the literal; a value outside it is shown as N.
    return std::to_string(dataBits) + "NOE"[parity < 0 || parity > 2 ? 0 : parity] + std::to_string(stopBits);
}

// Asks each address for its PV and, when that is accepted, for its SV. Rows are flushed as they
// are found, so a reader of out sees them while the scan goes on, and those already written stand
// if it is stopped.
int RunScan(BusLink& link, const ScanOptions& options, std::FILE* out, std::FILE* err) {
    int found = 0;
    std::vector<int> unreadable; // heard, but with rejected answers only
    const std::string header = ScanHeader(options.format);
    std::fputs(header.c_str(), out);
    // The header is flushed before the first exchange, so it appears even while the first
    // addresses are still timing out.
    std::fflush(out);
    ProgressBar bar(err, options.progress, static_cast<int>(options.addresses.size()));
    int done = 0;
    for (const int address : options.addresses) {
        bar.Show(done++, address, found);
        const Asked pv = AskUntilNotRejected(link, address, false, DecimalTable{}, err);
        if (pv.stop != EXIT_DONE)
            return pv.stop;
        if (pv.verdict.kind == AnswerOutcome::Rejected) {
            unreadable.push_back(address);
            bar.Clear();
            SayVerdict(err, address, "PV", pv.verdict);
        }
        if (pv.verdict.kind != AnswerOutcome::Accepted)
            continue;
        ScanRow row{address, ValueText(pv.x.reading), pv.x.reading.nDecimals, false, {}};
        // The SV is scaled with the count that this controller's PV answer has just given, hence
        // the order of the two requests.
        const Asked sv = AskUntilNotRejected(link, address, true, Known(address, pv.x.reading.nDecimals), err);
        if (sv.stop != EXIT_DONE)
            return sv.stop;
        if (sv.verdict.kind == AnswerOutcome::Accepted) {
            row.hasSv = true;
            row.sv = ValueText(sv.x.reading);
        } else {
            // A missing or rejected SV doesn't drop the controller: its row is still written, with
            // hasSv false, and it counts as found. The exit status is not affected either.
            bar.Clear();
            SayVerdict(err, address, "SV", sv.verdict);
        }
        bar.Clear();
        std::fputs(FormatScanRow(options.format, row).c_str(), out);
        std::fflush(out);
        ++found;
    }
    bar.Clear();
    // Addresses with rejected answers outweigh the ones found: a scan that lists five controllers
    // and cannot read a sixth ends with EXIT_REJECTED.
    if (!unreadable.empty()) {
        std::fprintf(err, "orvelctl: %s answered, but every answer was rejected (%d tries each)\n",
                     AddressList(unreadable).c_str(), kScanTries);
        return EXIT_REJECTED;
    }
    if (found == 0) {
        std::fprintf(err, "orvelctl: no controller answered%s%s; scan --sweep tries every speed and framing\n",
                     options.setting.empty() ? "" : " at ", options.setting.c_str());
        return EXIT_NO_ANSWER;
    }
    return EXIT_DONE;
}

// Tries the address list at each pairing of kSpeedTable and kSweepFramings and writes one row per
// setting where a controller answered. Unlike a scan, one such setting is enough for EXIT_DONE,
// even if answers were rejected at others: garbled answers are to be expected at a wrong speed or
// framing.
int RunSweep(BusLink& link, const SweepOptions& options, std::FILE* out, std::FILE* err) {
    const std::string header = SweepHeader(options.format);
    std::fputs(header.c_str(), out);
    std::fflush(out);
    // The bar's total is settings times addresses: 4 settings and 10 addresses would make 40
    // steps.
    const int settings = static_cast<int>(kSpeedTable.size() * std::size(kSweepFramings));
    const int perSetting = static_cast<int>(options.addresses.size());
    ProgressBar bar(err, options.progress, settings * perSetting);
    int done = 0;
    int answered = 0; // settings at which controllers answered
    bool sawRejected = false;
    for (const uint32_t speed : kSpeedTable) {
        for (const Framing& framing : kSweepFramings) {
            const LineOptions line = LineAt(options.line, speed, framing);
            const std::string framingText = FramingText(line.dataBits, line.parity, line.stopBits);
            const std::string setting = std::to_string(speed) + " " + framingText;
            std::string error;
            if (!link.Open(line, &error)) {
                bar.Clear();
                std::fprintf(err, "orvelctl: %s: %s\n", setting.c_str(), error.c_str());
                // A setting the driver will not take is passed over; a device that has gone is not.
                if (!link.Open(options.line, &error)) {
                    std::fprintf(err, "orvelctl: %s\n", error.c_str());
                    return EXIT_PORT;
                }
                // The skipped addresses are counted as done, so that the bar still reaches its
                // total.
                done += perSetting;
                continue;
            }
            bar.SetLabel(setting);
            // The number shown as found is the count of settings that answered so far, not of
            // controllers.
            const Heard heard = AskAtSetting(link, options.addresses, setting, bar, &done, answered, err);
            if (heard.stop != EXIT_DONE)
                return heard.stop;
            sawRejected = sawRejected || heard.rejected;
            if (heard.addresses.empty())
                continue;
            bar.Clear();
            const SweepRow row{speed, framingText, heard.addresses};
            std::fputs(FormatSweepRow(options.format, row).c_str(), out);
            std::fflush(out);
            ++answered;
        }
    }
    bar.Clear();
    if (answered > 0)
        return EXIT_DONE;
    if (sawRejected) {
        std::fprintf(err, "orvelctl: no answer at any of the %d settings passed the checks\n", settings);
        return EXIT_REJECTED;
    }
    std::fprintf(err, "orvelctl: no controller answered at any of the %d settings\n", settings);
    return EXIT_NO_ANSWER;
}

// A PV takes one exchange. An SV takes two, since its decimal count has to be learnt from the PV
// first; if that fails, the SV is not asked for.
int RunRead(BusLink& link, int address, bool sv, std::FILE* out, std::FILE* err) {
    int decimals = 0;
    if (sv) {
        if (const int status = LearnDecimals(link, address, &decimals, err); status != EXIT_DONE)
            return status;
    }
    const Exchange x = AskItem(link, address, sv, Known(address, decimals));
    if (const int stop = Aborted(x, link, err); stop != EXIT_DONE)
        return stop;
    const Verdict verdict = JudgeExchange(x, address, sv ? 1 : 0);
    if (verdict.kind != AnswerOutcome::Accepted) {
        SayVerdict(err, address, sv ? "SV" : "PV", verdict);
        return StatusOf(verdict);
    }
    std::fprintf(out, "%s\n", ValueText(x.reading).c_str());
    return EXIT_DONE;
}

// Reads the PV for the decimal count, scales the value with it, sends the write, then checks that
// the answer confirms it. The value printed is the one in the controller's answer, not the text
// that was typed.
int RunWrite(BusLink& link, int address, const std::string& value, std::FILE* out, std::FILE* err) {
    int decimals = 0;
    if (const int status = LearnDecimals(link, address, &decimals, err); status != EXIT_DONE)
        return status;
    int scaled = 0;
    std::string why;
    // A value that cannot be scaled ends the command here, before a write frame is built; by then
    // just the PV request has gone out.
    if (!ScaleValue(value, decimals, &scaled, &why)) {
        std::fprintf(err, "orvelctl: write %s: %s\n", AddressText(address).c_str(), why.c_str());
        return EXIT_USAGE;
    }
    FrameBuffer buf;
    const std::string text = WriteSvText(address, scaled);
    // The order is fixed: formatting yields the frame length, sealing needs that length, and the
    // block length passed to Transact is derived from it.
    const int frameLength = FormatTypedCommand(buf, text.c_str());
    SealTypedCommand(buf, frameLength);
    const Exchange x = link.Transact(buf, RequestBlockLength(frameLength), Known(address, decimals));
    if (const int stop = Aborted(x, link, err); stop != EXIT_DONE)
        return stop;
    Verdict verdict = JudgeExchange(x, address, 1);
    // An accepted verdict is not enough for a write. The answer must also be of type W and carry
    // the scaled value that was sent, otherwise it is turned into a rejection and the command ends
    // with EXIT_REJECTED.
    if (verdict.kind == AnswerOutcome::Accepted && x.Answer()[ANSWER_TYPE_POS] != 'W') {
        verdict = {AnswerOutcome::Rejected, "a read answer to a write"};
    } else if (verdict.kind == AnswerOutcome::Accepted && !AnswerCarries(x, scaled)) {
        verdict = {AnswerOutcome::Rejected, "the answer carries " + ValueText(x.reading) + ", not the value written"};
    }
    if (verdict.kind != AnswerOutcome::Accepted) {
        SayVerdict(err, address, "write SV", verdict);
        return StatusOf(verdict);
    }
    std::fprintf(out, "%s\n", ValueText(x.reading).c_str());
    return EXIT_DONE;
}

// The address a typed command names, when its first two characters are one (1..99), else 0.
int TypedAddress(const std::string& text) {
    // The length is tested first, so text[1] is not read from a shorter string. "07RX" gives 7;
    // "00RX" gives 0, the same as no address.
    if (text.size() < 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
        return 0;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

// Sends a command as typed and shows the raw exchange on out: request, echo if there was one,
// answer and verdict. These lines are written for a rejected or missing answer too, and the
// verdict then sets the exit status.
int RunSend(BusLink& link, const std::string& text, std::optional<int> decimals, std::FILE* out, std::FILE* err) {
    FrameBuffer buf;
    const int frameLength = FormatTypedCommand(buf, text.c_str());
    // A length of 0 means the text was refused; the text's size then decides which of the two
    // reasons is given. Nothing has been sent at this point.
    if (frameLength == 0) {
        if (text.size() > static_cast<size_t>(MAX_COMMAND_TEXT))
            std::fprintf(err, "orvelctl: send: the text is longer than %d characters\n", MAX_COMMAND_TEXT);
        else
            std::fprintf(err, "orvelctl: send: '%s' is no command: its third and fourth characters must be RX or WX\n",
                         text.c_str());
        return EXIT_USAGE;
    }
    SealTypedCommand(buf, frameLength);
    const int length = RequestBlockLength(frameLength);
    // A typed command carries no decimal count of its own: the controller's PV answer tells it,
    // unless the caller did. A PV not answered leaves the count unknown but the command is sent.
    const int address = TypedAddress(text);
    std::string unknown;
    // The compare throws if the text has fewer than four characters. The RX or WX demanded above
    // at the third and fourth places rules that out; a text of exactly four compares as unequal.
    if (!decimals && address > 0 && text.compare(4, 2, "S0") == 0) {
        const Exchange pv = AskItem(link, address, false, DecimalTable{});
        if (const int stop = Aborted(pv, link, err); stop != EXIT_DONE)
            return stop;
        const Verdict verdict = JudgeExchange(pv, address, 0);
        if (verdict.kind == AnswerOutcome::Accepted)
            decimals = pv.reading.nDecimals;
        else
            unknown = verdict.kind == AnswerOutcome::Rejected ? "its PV answer was rejected" : "it gave no PV answer";
    } else if (!decimals)
        unknown = "the text names no address";
    // With no count given or learnt, 0 is used; unknown then holds the reason, which the verdict
    // line adds to an SV value.
    const Exchange x = link.Transact(buf, length, Known(address, decimals.value_or(0)));
    if (const int stop = Aborted(x, link, err); stop != EXIT_DONE)
        return stop;
    const Verdict verdict = JudgeExchange(x, 0, 0);
    std::fprintf(out, "request  %s\n", HexBytes(x.request.data(), static_cast<int>(x.request.size())).c_str());
    // The echo is the first x.echo bytes of what was received, shown apart from the answer.
    if (x.echo > 0)
        std::fprintf(out, "echo     %s\n", HexBytes(x.received.data(), x.echo).c_str());
    std::fprintf(out, "answer   %s\n", HexBytes(x.Answer(), x.AnswerCount()).c_str());
    std::string line = VerdictName(verdict.kind);
    if (verdict.kind == AnswerOutcome::Accepted) {
        line += ": " + AddressText(x.reading.nAddress) + (x.reading.bSV != 0 ? " SV " : " PV ") + ValueText(x.reading);
        if (x.reading.bSV != 0) {
            const int n = x.reading.nDecimals;
            line += " (scaled with " + std::to_string(n) + (n == 1 ? " decimal" : " decimals");
            line += unknown.empty() ? ")" : ", its count unknown: " + unknown + "; --decimals gives it)";
        }
    }
    if (!verdict.detail.empty())
        line += (verdict.kind == AnswerOutcome::Accepted ? "; " : ": ") + verdict.detail;
    std::fprintf(out, "verdict  %s\n", line.c_str());
    return StatusOf(verdict);
}

// Polls PV and SV of each address round after round, writing a row per exchange. Silence and
// rejected answers don't stop it; they are remembered for the exit status, while a failed port
// ends it at once. A stop signal is a normal end here, so Aborted is not used.
int RunPoll(BusLink& link, const PollOptions& options, std::FILE* out, std::FILE* err) {
    DecimalTable decimals; // of each address's latest accepted PV, and of the latest of any
    bool sawNoAnswer = false;
    bool sawRejected = false;

    const std::string header = RowHeader(options.format);
    if (!header.empty()) {
        std::fputs(header.c_str(), out);
        std::fflush(out);
    }
    bool stop = false;
    // A count of 0 means no limit on the rounds.
    for (long long round = 0; !stop && (options.count == 0 || round < options.count); ++round) {
        const auto roundStart = std::chrono::steady_clock::now();
        // One index covers both items, PV before SV: for addresses 3 and 7 the order is 3 PV, 3
        // SV, 7 PV, 7 SV. An SV can thus use the count from the PV accepted just before it.
        for (size_t i = 0; !stop && i < options.addresses.size() * 2; ++i) {
            const int address = options.addresses[i / 2];
            const bool sv = i % 2 == 1;
            {
                // An SV's count is known once a PV from the same address has been accepted in this
                // run, in whichever round; a later silent PV doesn't undo that.
                const bool decimalsKnown = !sv || decimals.byAddress[address].seen;
                const int svDecimals = decimals.ForSv(address);
                const Exchange x = AskItem(link, address, sv, decimals);
                if (x.interrupted) {
                    stop = true;
                    break;
                }
                if (NotSent(x, link, err))
                    return EXIT_PORT;
                Verdict verdict = JudgeExchange(x, address, sv ? 1 : 0);
                PollRow row;
                // The row's time is wall-clock time, while the round is measured with the steady
                // clock, so a clock adjustment does not stretch or shorten the pause.
                row.time = IsoTime(std::chrono::system_clock::now());
                row.address = address;
                row.sv = sv ? 1 : 0;
                row.verdict = verdict.kind;
                row.detail = verdict.detail;
                if (verdict.kind == AnswerOutcome::Accepted) {
                    row.hasValue = true;
                    row.value = ValueText(x.reading);
                    row.decimals = x.reading.nDecimals;
                    if (!sv) {
                        decimals.Keep(address, x.reading.nDecimals);
                    } else if (!decimalsKnown) {
                        row.detail += std::string(row.detail.empty() ? "" : "; ") +
                                      "no PV answer from this address yet: scaled with " +
                                      std::to_string(svDecimals) + " decimals, not published";
                    }
                }
                sawNoAnswer = sawNoAnswer || verdict.kind == AnswerOutcome::NoAnswer;
                sawRejected = sawRejected || verdict.kind == AnswerOutcome::Rejected;
                const std::string line = FormatRow(options.format, row);
                // A reader that has gone (a closed pipe) leaves nobody to poll for.
                stop = std::fputs(line.c_str(), out) < 0 || std::fflush(out) != 0;
                // An SV scaled with a count not learnt from its own address is printed with a note
                // but withheld from the broker, where subscribers would get a value whose decimal
                // point may be misplaced.
                if (options.publisher != nullptr && row.hasValue && decimalsKnown)
                    options.publisher->Publish(ReadingTopic(options.bus, address, sv), ReadingPayload(row));
                // Tested after the row is written, so the exchange in which the device went still
                // shows up in the output.
                if (x.lineLost) {
                    std::fprintf(err, "orvelctl: %s: the device has gone (hung up)\n", link.DevicePath().c_str());
                    return EXIT_PORT;
                }
            }
        }
        // Leaves before the pause, so the last round doesn't wait out an interval that nothing
        // follows.
        if (stop || (options.count != 0 && round + 1 >= options.count))
            break;
        const auto spent = std::chrono::steady_clock::now() - roundStart;
        // The interval runs from round start to round start: with 1 s and a round of 300 ms the
        // pause is 700 ms. A round that took longer is followed by the next one without a pause.
        if (spent < options.interval &&
            !Pause(std::chrono::duration_cast<std::chrono::microseconds>(options.interval - spent)))
            break;
        // Needed for rounds that overrun the interval, where Pause is not called and cannot report
        // the stop signal.
        if (Interrupted())
            break;
    }
    // One rejected answer in any round is enough for EXIT_REJECTED, which takes precedence over a
    // missing answer.
    if (sawRejected)
        return EXIT_REJECTED;
    return sawNoAnswer ? EXIT_NO_ANSWER : EXIT_DONE;
}
