// SPDX-License-Identifier: GPL-3.0-or-later
// The judge of an answer, the console's decoder built on it, the hex dump and the readout text
// against the protocol's rules, written out here once more: a run of answers as one console would
// read them, each judged by the rules, by the judge with a table of this harness's own (and once
// more behind the request heard back) and by the decoder with its program-wide counts, which must
// all agree on the outcome, the reading and the decimal counts kept.
//
// Input: the program-wide decimal count to start from, then answers, each a length byte (taken
// modulo 61, as one read holds at most 60) and that many bytes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "answer_judge.h"
#include "protocol.h"

namespace {

// The decimal counts the rules keep: the latest accepted PV answer of any address, and of each.
struct Counts {
    int latest = 0;
    bool seen[100] = {};
    int own[100] = {};
};

struct Judged {
    AnswerOutcome outcome = AnswerOutcome::NoAnswer;
    Reading reading;
};

bool Pair(const uint8_t* at, const char* pair) {
    return at[0] == uint8_t(pair[0]) && at[1] == uint8_t(pair[1]);
}

Judged Judge(const uint8_t* d, int n, Counts& counts) {
    Judged j;
    if (n < 15)
        return j;
    j.outcome = AnswerOutcome::Rejected;
    if (d[0] != 0x06 || d[1] != 0x02)
        return j;
    const int length = Pair(d + 4, "RD") ? 16 : Pair(d + 4, "WD") ? 15 : 0;
    if (length == 0 || !(Pair(d + 6, "P0") || Pair(d + 6, "S0")) || n < length)
        return j;
    const bool sv = Pair(d + 6, "S0");
    uint8_t check = 0;
    for (int i = 0; i < length - 1; ++i)
        check ^= d[i];
    if (check != d[length - 1])
        return j;
    const int address = (d[2] - 0x30) * 10 + (d[3] - 0x30);
    if (address < 1 || address > 99)
        return j;
    // A controller's fault text in place of the sign and digits is no value.
    const auto digit = [](uint8_t b) { return b >= '0' && b <= '9'; };
    if (std::strchr(" +-0", d[8]) == nullptr || d[8] == 0 || !digit(d[9]) || !digit(d[10]) || !digit(d[11]) ||
        !digit(d[12]) || (!sv && !digit(d[13])))
        return j;

    j.outcome = AnswerOutcome::Accepted;
    int decimals = 0;
    if (sv) {
        decimals = counts.seen[address] ? counts.own[address] : counts.latest;
    } else {
        decimals = d[13] - 0x30;
        counts.latest = decimals;
        counts.seen[address] = true;
        counts.own[address] = decimals;
    }
    double value = 1000 * (d[9] - 0x30) + 100 * (d[10] - 0x30) + 10 * (d[11] - 0x30) + (d[12] - 0x30);
    for (int i = 0; i < decimals; ++i)
        value *= double(0.1f);
    j.reading.nAddress = address;
    j.reading.bSV = sv ? 1 : 0;
    j.reading.nDecimals = decimals;
    j.reading.fValue = float((d[8] == '-' ? -1.0 : 1.0) * value);
    return j;
}

void CheckDump(const uint8_t* d, int n) {
    char text[DUMP_TEXT_SIZE];
    const int length = FormatHexDump(d, n, text);
    FUZZ_CHECK(length == 3 * n && int(std::strlen(text)) == length, "the dump is three characters a byte");
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < n; ++i)
        FUZZ_CHECK(text[3 * i] == kHex[d[i] >> 4] && text[3 * i + 1] == kHex[d[i] & 15] &&
                       text[3 * i + 2] == ' ',
                   "each byte is shown as two upper-case hex digits and a space");
}

// For decimal counts 0 to 9 and four digit bytes, the text is the number the digits make with
// the point that many places from the right, leading zeros dropped but one before the point,
// a '-' in front for a negative sign, right-aligned in 5 (no decimals) or 6 characters.
std::string Expected(const uint8_t* d, int decimals) {
    const std::string digits(reinterpret_cast<const char*>(d + 9), 4);
    std::string whole, fraction;
    if (decimals <= 4) {
        whole = digits.substr(0, size_t(4 - decimals));
        fraction = digits.substr(size_t(4 - decimals));
    } else {
        fraction = std::string(size_t(decimals - 4), '0') + digits;
    }
    const size_t first = whole.find_first_not_of('0');
    whole = first == std::string::npos ? "0" : whole.substr(first);
    std::string text = (d[8] == '-' ? "-" : "") + whole + (decimals > 0 ? "." + fraction : "");
    const size_t width = decimals == 0 ? 5 : 6;
    if (text.size() < width)
        text.insert(0, width - text.size(), ' ');
    return text;
}

void CheckReadout(const uint8_t* d, const Reading& reading) {
    struct {
        char text[READOUT_TEXT_SIZE];
        char guard[16];
    } out;
    std::memset(&out, '#', sizeof out);
    FormatReading(reading, out.text);
    for (char c : out.guard)
        FUZZ_CHECK(c == '#', "the readout text stays within its 30 characters");
    const void* end = std::memchr(out.text, '\0', sizeof out.text);
    FUZZ_CHECK(end != nullptr, "the readout text is terminated");
    const std::string text(out.text);
    FUZZ_CHECK(text.find_first_not_of("-.0123456789 ") == std::string::npos, "a readout shows only a number");
    bool digits = true;
    for (int i = 9; i < 13; ++i)
        digits = digits && d[i] >= '0' && d[i] <= '9';
    if (digits && reading.nDecimals >= 0 && reading.nDecimals <= 9)
        FUZZ_CHECK(text == Expected(d, reading.nDecimals), "the readout is the number the digits make");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    ForgetDecimals();
    DecimalTable table;
    table.latest = int8_t(data[0]);
    FrameBuffer request;
    BuildPollRequest(request, 1, 0);
    Counts counts;
    counts.latest = int8_t(data[0]);
    g_nDecimals = counts.latest;
    size_t at = 1;
    while (at < size) {
        const int n = std::min<int>(data[at] % 61, int(size - at - 1));
        const uint8_t* answer = data + at + 1;
        at += size_t(n) + 1;

        const Judged expected = Judge(answer, n, counts);

        const Judgement judged = JudgeAnswer(answer, n, nullptr, 0, &table, DigitRule::Required);
        FUZZ_CHECK(judged.outcome == expected.outcome && judged.echo == 0, "the judge follows the checks in their order");
        FUZZ_CHECK((judged.why.failed == AnswerCheck::Passed) == (judged.outcome == AnswerOutcome::Accepted),
                   "a reason is given exactly when the answer is not accepted");
        std::vector<uint8_t> heard(request, request + POLL_BLOCK_LENGTH);
        heard.insert(heard.end(), answer, answer + n);
        const Judgement behindEcho =
            JudgeAnswer(heard.data(), int(heard.size()), request, POLL_BLOCK_LENGTH, &table, DigitRule::Required);
        FUZZ_CHECK(behindEcho.echo == POLL_BLOCK_LENGTH && behindEcho.outcome == expected.outcome,
                   "the request heard back is skipped before the answer is judged");
        if (judged.outcome == AnswerOutcome::Accepted) {
            const Reading& want = expected.reading;
            for (const Reading& got : {judged.reading, behindEcho.reading})
                FUZZ_CHECK(got.nAddress == want.nAddress && got.bSV == want.bSV && got.nDecimals == want.nDecimals &&
                               std::memcmp(&got.fValue, &want.fValue, sizeof(float)) == 0,
                           "the judge's reading is the rules' reading, scaled from the caller's table");
            if (judged.reading.bSV == 0)
                table.Keep(judged.reading.nAddress, judged.reading.nDecimals);
        }

        Reading reading;
        reading.nAddress = -7;
        const AnswerOutcome outcome = DecodeAnswer(answer, n, &reading);
        FUZZ_CHECK(outcome == expected.outcome, "the outcome follows the checks in their order");
        FUZZ_CHECK(g_nDecimals == counts.latest, "only an accepted PV answer sets the program-wide count");
        for (int address = 1; address < 100; ++address)
            FUZZ_CHECK(g_addressDecimals[address].seen == counts.seen[address] &&
                           (!counts.seen[address] || g_addressDecimals[address].count == counts.own[address]),
                       "each address keeps the count of its latest accepted PV answer");
        CheckDump(answer, n);
        if (outcome != AnswerOutcome::Accepted) {
            FUZZ_CHECK(reading.nAddress == -7, "only an accepted answer gives a reading");
            if (n >= MIN_ANSWER_LENGTH) {
                char shown[READOUT_TEXT_SIZE];
                FormatShownText(answer, shown);
                FUZZ_CHECK(std::strlen(shown) == 5 && std::strspn(shown, "0123456789- ") == 5,
                           "a controller's text takes the readout's five cells, each a glyph it draws");
            }
            continue;
        }
        const Reading& want = expected.reading;
        FUZZ_CHECK(reading.nAddress == want.nAddress && reading.bSV == want.bSV, "address and kind");
        FUZZ_CHECK(reading.nDecimals == want.nDecimals, "an SV answer takes its own address's count");
        FUZZ_CHECK(std::memcmp(&reading.fValue, &want.fValue, sizeof(float)) == 0,
                   "the value is the digits scaled by the float tenth in double, then rounded once");
        CheckReadout(answer, reading);
    }
    return 0;
}
