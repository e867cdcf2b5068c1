#include "answer_timing.h"

#include <algorithm>

#include "protocol.h"

namespace {

bool HeaderFails(const unsigned char* a) {
    const bool readAnswer = a[4] == 'R' && a[5] == 'D';
    const bool writeAnswer = a[4] == 'W' && a[5] == 'D';
    const bool item = a[7] == '0' && (a[6] == 'P' || a[6] == 'S');
    return a[0] != ACK || a[1] != STX || !(readAnswer || writeAnswer) || !item;
}

} // namespace

std::chrono::microseconds CharacterTime(uint32_t speed, int dataBits, int parity, int stopBits) {
    const int bits = 1 + dataBits + (parity != 0 ? 1 : 0) + stopBits;
    const uint32_t bps = speed > 0 ? speed : 1;
    return std::chrono::microseconds{(bits * 1000000LL + bps - 1) / bps};
}

std::chrono::microseconds DefaultFirstByteTimeout(std::chrono::microseconds character) {
    return character * kLongestAnswer + std::chrono::microseconds{100000};
}

std::chrono::microseconds RestOfAnswer(int have, std::chrono::microseconds character) {
    const int missing = std::max(kLongestAnswer - have, 0);
    return character * missing + std::max(character * 4, kLeastByteGap);
}

bool AnswerSettled(const unsigned char* answer, int count) {
    if (answer == nullptr || count < MIN_ANSWER_LENGTH)
        return false;
    if (HeaderFails(answer))
        return true; // rejected whatever follows
    const bool readAnswer = answer[4] == 'R';
    return !readAnswer || count >= kLongestAnswer;
}
