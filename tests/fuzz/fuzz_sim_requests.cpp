// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated bus's request parser against the request rules, on any byte stream: it answers
// exactly the requests a controller on the bus understands, each once and in order, however the
// stream is cut into reads, and every answer is an answer frame the console accepts.
//
// Input: the byte stream. Its bytes also choose how it is cut into reads the second time.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "protocol.h"
#include "sim_bus.h"

namespace {

bool Digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The request texts the rules say are answered: a frame is STX, text, ETX and the block check
// (the XOR of STX up to ETX). Bytes outside frames are skipped; an STX inside a frame starts it
// afresh; a frame that outgrows MAX_REQUEST_FRAME bytes before its block check is dropped; the
// byte after a frame that is broken or not understood may itself start the next frame. Commands:
// "aaRXP0", "aaRXS0" and "aaWXS0" with a sign (' ', '+', '-') and four digits, for an address
// that a controller has.
std::vector<std::string> Understood(const std::vector<unsigned char>& stream,
                                    const std::set<int>& addresses) {
    std::vector<std::string> texts;
    std::vector<unsigned char> frame;
    enum { Hunt, Text, Check } state = Hunt;
    for (size_t i = 0; i < stream.size(); ++i) {
        const unsigned char byte = stream[i];
        if (state == Hunt) {
            if (byte == STX) {
                frame.assign(1, byte);
                state = Text;
            }
        } else if (state == Text) {
            if (byte == STX)
                frame.assign(1, byte);
            else if (frame.size() >= size_t(MAX_REQUEST_FRAME - 1))
                state = Hunt;
            else if (frame.push_back(byte), byte == ETX)
                state = Check;
        } else {
            state = Hunt;
            unsigned char check = 0;
            for (unsigned char c : frame)
                check ^= c;
            const std::string text(frame.begin() + 1, frame.end() - 1);
            bool command = false;
            if (check == byte && (text.size() == 6 || text.size() == 11) && Digit(text[0]) &&
                Digit(text[1]) && addresses.count((text[0] - '0') * 10 + (text[1] - '0')) != 0) {
                if (text.size() == 6)
                    command = text.compare(2, 4, "RXP0") == 0 || text.compare(2, 4, "RXS0") == 0;
                else
                    command = text.compare(2, 4, "WXS0") == 0 &&
                              (text[6] == ' ' || text[6] == '+' || text[6] == '-') && Digit(text[7]) &&
                              Digit(text[8]) && Digit(text[9]) && Digit(text[10]);
            }
            if (command)
                texts.push_back(text);
            else if (byte == STX)
                --i; // the same byte again, now hunting
        }
    }
    return texts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> stream(data, data + size);
    std::set<int> addresses;
    for (const SimController& c : DefaultControllers())
        addresses.insert(c.address);

    SimBus whole(DefaultControllers());
    std::vector<SimAnswer> answers;
    whole.Feed(stream.data(), stream.size(), answers);

    // The same stream in reads of 1 to 8 bytes, sized by the stream itself.
    SimBus pieces(DefaultControllers());
    std::vector<SimAnswer> again;
    for (size_t at = 0; at < size;) {
        const size_t n = std::min<size_t>(size - at, 1 + data[at] % 8);
        pieces.Feed(data + at, n, again);
        at += n;
    }
    FUZZ_CHECK(answers.size() == again.size(), "how the stream is cut into reads changes nothing");
    for (size_t i = 0; i < answers.size(); ++i)
        FUZZ_CHECK(answers[i].request == again[i].request && answers[i].Bytes() == again[i].Bytes(),
                   "how the stream is cut into reads changes no answer");

    const std::vector<std::string> expected = Understood(stream, addresses);
    FUZZ_CHECK(answers.size() == expected.size(),
               "every understood request is answered once, and nothing else");
    for (size_t i = 0; i < answers.size(); ++i) {
        const SimAnswer& answer = answers[i];
        const std::string& text = expected[i];
        FUZZ_CHECK(answer.request == text, "the answers come in the order of the requests");
        FUZZ_CHECK(answer.faults == 0 && answer.chunks.size() == 1, "a bus without faults answers plainly");
        const std::vector<unsigned char> bytes = answer.Bytes();
        const bool write = text[2] == 'W';
        FUZZ_CHECK(bytes.size() == (write ? 15u : 16u), "RD answers are 16 bytes, WD answers 15");

        // Judged as the console judges it, with no PV of that address seen yet.
        ForgetDecimals();
        Reading reading;
        FUZZ_CHECK(DecodeAnswer(bytes.data(), int(bytes.size()), &reading) == AnswerOutcome::Accepted,
                   "every answer is accepted by the console");
        FUZZ_CHECK(reading.nAddress == (text[0] - '0') * 10 + (text[1] - '0'),
                   "the answer carries the address asked");
        FUZZ_CHECK(reading.bSV == (write || text[4] == 'S' ? 1 : 0),
                   "PV is asked, PV comes back; SV likewise");
        FUZZ_CHECK(std::memcmp(bytes.data() + 4, write ? "WD" : "RD", 2) == 0, "a write gets WD, a read RD");
        if (write) {
            // The set value goes back in the same digits; a zero has no sign.
            FUZZ_CHECK(std::memcmp(bytes.data() + 9, text.data() + 7, 4) == 0,
                       "a write answer carries the value set");
            const bool negative = text[6] == '-' && text.compare(7, 4, "0000") != 0;
            FUZZ_CHECK((bytes[8] == '-') == negative, "and its sign");
        }
    }
    return 0;
}
