#include "transaction_report.h"

namespace {

int64_t WallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

TransactionReport::~TransactionReport() {
    RecordUnread();
}

void TransactionReport::RecordUnread() {
    if (!m_bOpen || m_pJournal == nullptr)
        return;
    m_pending.answerUs = -1;
    m_pending.outcome = AnswerOutcome::NoAnswer;
    SetAnswer(m_pending, nullptr, 0, 0);
    m_pJournal->Record(m_pending);
    m_bOpen = false;
}

void TransactionReport::Request(TransactionKind kind, int port, int address, const char* item,
                                const unsigned char* block, int length) {
    if (m_pJournal == nullptr)
        return;
    RecordUnread();
    m_requestEnd = std::chrono::steady_clock::now();
    m_pending.requestTimeUs = WallClockUs();
    m_pending.kind = kind;
    m_pending.port = static_cast<uint8_t>(port);
    m_pending.address = static_cast<int8_t>(address >= 0 && address <= 99 ? address : -1);
    m_pending.reading = Reading{};
    SetRequest(m_pending, block, length, item);
    m_bOpen = true;
}

void TransactionReport::Answer(const unsigned char* bytes, int count, int echo, AnswerOutcome outcome,
                               const Reading& reading) {
    if (m_pJournal == nullptr)
        return;
    if (!m_bOpen) {
        // An answer read with no request of ours before it still goes into the record.
        m_pending = Transaction{};
        m_requestEnd = std::chrono::steady_clock::now();
        m_pending.requestTimeUs = WallClockUs();
    }
    m_pending.answerUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_requestEnd)
            .count();
    SetAnswer(m_pending, bytes, count, echo);
    m_pending.outcome = outcome;
    m_pending.reading = outcome == AnswerOutcome::Accepted ? reading : Reading{};
    m_pJournal->Record(m_pending);
    m_bOpen = false;
}

int TypedAddress(const char* text) {
    if (text == nullptr || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
        return -1;
    return (text[0] - '0') * 10 + (text[1] - '0');
}
