// SPDX-License-Identifier: GPL-3.0-or-later
#include "telnet_codec.h"

#include "serial_port.h"

namespace {

// Telnet (RFC 854) command bytes.
constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

// Options.
constexpr uint8_t kBinary = 0;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPortOption = 44;

// RFC 2217's requests from the client; the server's replies carry the code plus 100.
constexpr uint8_t kSetBaudrate = 1;
constexpr uint8_t kSetDatasize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopsize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerReply = 100;
constexpr uint8_t kPurgeBoth = 3;

// The longest reply of the COM port option is SET-BAUDRATE's: its code and four bytes. Longer
// ones (a signature text) are read to their end and dropped, so that a server cannot make the
// codec hold more than this.
constexpr size_t kLongestSubnegotiation = 64;

// A server that floods negotiations and never reads would otherwise grow the answers without
// bound; past this many bytes not yet written, its requests go unanswered (it is broken anyway).
constexpr size_t kMostAnswersQueued = 4096;

bool WantedFromUs(uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead || option == kComPortOption;
}

bool WantedFromServer(uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead;
}

uint8_t ParityCode(uint8_t parity) {
    return parity == 1 ? 2 : parity == 2 ? 3 : 1; // ours: 0 none, 1 odd, 2 even
}

uint8_t StopSizeCode(uint8_t stopBits) {
    return stopBits == 2 ? 2 : 1; // ours: 0 one, 2 two
}

const char* ParityName(uint8_t code) {
    switch (code) {
    case 1: return "no parity";
    case 2: return "odd parity";
    case 3: return "even parity";
    case 4: return "mark parity";
    case 5: return "space parity";
    default: return "an unknown parity";
    }
}

std::string StopSizeName(uint8_t code) {
    switch (code) {
    case 1: return "1 stop bit";
    case 2: return "2 stop bits";
    case 3: return "1.5 stop bits";
    default: return "stop size code " + std::to_string(code);
    }
}

} // namespace

TelnetCodec::TelnetCodec() {
    m_us[kComPortOption] = Side::WantYes;
    QueueCommand(kWill, kComPortOption);
    for (uint8_t option : {kBinary, kSuppressGoAhead}) {
        m_us[option] = Side::WantYes;
        m_him[option] = Side::WantYes;
        QueueCommand(kWill, option);
        QueueCommand(kDo, option);
    }
}

void TelnetCodec::Receive(const uint8_t* bytes, size_t length, std::vector<uint8_t>* data) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = bytes[i];
        switch (m_state) {
        case State::Data:
            if (byte == kIac) {
                m_state = State::Iac;
            } else {
                data->push_back(byte);
            }
            break;
        case State::Iac:
            if (byte == kIac) {
                data->push_back(kIac);
                m_state = State::Data;
            } else {
                Command(byte);
            }
            break;
        case State::Negotiation:
            Negotiate(m_command, byte);
            m_state = State::Data;
            break;
        case State::SubOption:
            m_subOption = byte;
            m_sub.clear();
            m_subTooLong = false;
            m_state = State::Sub;
            break;
        case State::Sub:
            if (byte == kIac) {
                m_state = State::SubIac;
            } else if (m_sub.size() < kLongestSubnegotiation) {
                m_sub.push_back(byte);
            } else {
                m_subTooLong = true;
            }
            break;
        case State::SubIac:
            if (byte == kSe) {
                SubnegotiationEnd();
                m_state = State::Data;
            } else if (byte == kIac) {
                if (m_sub.size() < kLongestSubnegotiation) {
                    m_sub.push_back(kIac);
                } else {
                    m_subTooLong = true;
                }
                m_state = State::Sub;
            } else {
                // Cut short by another command: what came so far is no whole reply.
                Command(byte);
            }
            break;
        }
    }
}

// The byte after an IAC that is neither a doubled 0xFF nor inside a subnegotiation.
void TelnetCodec::Command(uint8_t byte) {
    if (byte == kWill || byte == kWont || byte == kDo || byte == kDont) {
        m_command = byte;
        m_state = State::Negotiation;
    } else if (byte == kSb) {
        m_state = State::SubOption;
    } else {
        // NOP, data mark, break, go ahead, a stray SE, or a byte that is no command at all:
        // nothing a serial line's data needs, and never data itself.
        m_state = State::Data;
    }
}

// RFC 1143's rule without its queue: answer only what changes an option's state. The server asks
// for an option (DO for ours, WILL for its own) or withdraws it (DONT, WONT); yes and no are the
// answers that agree and refuse (WILL and WONT for ours, DO and DONT for its own).
void TelnetCodec::Negotiate(uint8_t command, uint8_t option) {
    const bool ours = command == kDo || command == kDont;
    Side& side = ours ? m_us[option] : m_him[option];
    const uint8_t yes = ours ? kWill : kDo;
    const uint8_t no = ours ? kWont : kDont;
    if (command == kDo || command == kWill) {
        if (!(ours ? WantedFromUs(option) : WantedFromServer(option))) {
            Answer(no, option);
        } else if (side != Side::Yes) {
            if (side == Side::No) {
                Answer(yes, option);
            }
            side = Side::Yes;
            if (ours && option == kComPortOption) {
                m_comPort = ComPort::Accepted;
            }
        }
        return;
    }
    if (side == Side::Yes) {
        Answer(no, option);
    }
    side = Side::No;
    if (ours && option == kComPortOption) {
        m_comPort = ComPort::Refused;
    }
}

void TelnetCodec::SubnegotiationEnd() {
    if (m_subOption != kComPortOption || m_subTooLong || m_sub.empty()) {
        return;
    }
    const uint8_t code = m_sub[0];
    const size_t valueLength = m_sub.size() - 1;
    const uint8_t* value = m_sub.data() + 1;
    if (code == kServerReply + kSetBaudrate && valueLength == 4) {
        m_replies.speed = uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3];
    } else if (valueLength == 1 && code == kServerReply + kSetDatasize) {
        m_replies.dataSize = value[0];
    } else if (valueLength == 1 && code == kServerReply + kSetParity) {
        m_replies.parity = value[0];
    } else if (valueLength == 1 && code == kServerReply + kSetStopsize) {
        m_replies.stopSize = value[0];
    }
}

void TelnetCodec::SendData(const uint8_t* bytes, size_t length) {
    m_out.reserve(m_out.size() + length);
    for (size_t i = 0; i < length; ++i) {
        m_out.push_back(bytes[i]);
        if (bytes[i] == kIac) {
            m_out.push_back(kIac);
        }
    }
}

void TelnetCodec::SendLineSettings(const SerialLine& line) {
    m_replies = {};
    const uint8_t speed[4] = {static_cast<uint8_t>(line.speed >> 24), static_cast<uint8_t>(line.speed >> 16),
                              static_cast<uint8_t>(line.speed >> 8), static_cast<uint8_t>(line.speed)};
    QueueSubnegotiation(kSetBaudrate, speed, sizeof speed);
    const uint8_t dataSize = line.dataBits;
    QueueSubnegotiation(kSetDatasize, &dataSize, 1);
    const uint8_t parity = ParityCode(line.parity);
    QueueSubnegotiation(kSetParity, &parity, 1);
    const uint8_t stopSize = StopSizeCode(line.stopBits);
    QueueSubnegotiation(kSetStopsize, &stopSize, 1);
}

void TelnetCodec::SendPurge() {
    QueueSubnegotiation(kPurgeData, &kPurgeBoth, 1);
}

void TelnetCodec::SendControl(uint8_t value) {
    QueueSubnegotiation(kSetControl, &value, 1);
}

void TelnetCodec::Answer(uint8_t command, uint8_t option) {
    if (m_out.size() < kMostAnswersQueued) {
        QueueCommand(command, option);
    }
}

void TelnetCodec::QueueCommand(uint8_t command, uint8_t option) {
    m_out.insert(m_out.end(), {kIac, command, option});
}

void TelnetCodec::QueueSubnegotiation(uint8_t code, const uint8_t* value, size_t length) {
    m_out.insert(m_out.end(), {kIac, kSb, kComPortOption, code});
    SendData(value, length);
    m_out.insert(m_out.end(), {kIac, kSe});
}

std::string ComPortDisagreement(const std::string& device, const SerialLine& line, const ComPortReplies& replies) {
    std::string kept;
    std::string silent;
    auto add = [](std::string& list, const std::string& item) {
        list += (list.empty() ? "" : ", ") + item;
    };
    if (!replies.speed) {
        add(silent, "speed");
    } else if (*replies.speed != line.speed) {
        add(kept, std::to_string(*replies.speed) + " bit/s where " + std::to_string(line.speed) + " was asked");
    }
    if (!replies.dataSize) {
        add(silent, "data bits");
    } else if (*replies.dataSize != line.dataBits) {
        add(kept, std::to_string(*replies.dataSize) + " data bits where " + std::to_string(line.dataBits) +
                      " were asked");
    }
    const uint8_t parity = ParityCode(line.parity);
    if (!replies.parity) {
        add(silent, "parity");
    } else if (*replies.parity != parity) {
        add(kept, std::string(ParityName(*replies.parity)) + " where " + ParityName(parity) + " was asked");
    }
    const uint8_t stopSize = StopSizeCode(line.stopBits);
    if (!replies.stopSize) {
        add(silent, "stop bits");
    } else if (*replies.stopSize != stopSize) {
        add(kept, StopSizeName(*replies.stopSize) + " where " + StopSizeName(stopSize) +
                      (stopSize == 1 ? " was asked" : " were asked"));
    }
    std::string text;
    if (!kept.empty()) {
        text = device + " kept " + kept;
    }
    if (!silent.empty()) {
        text += (text.empty() ? device : ";") + std::string(" did not confirm its ") + silent;
    }
    return text;
}
