// SPDX-License-Identifier: GPL-3.0-or-later
// The two ways of reaching a bus through a serial device server, as tables of the line's
// operations: raw TCP and RFC 2217, both on a NetworkLine.
#include <cerrno>

#include "line_transport.h"
#include "network_line.h"

namespace {

NetworkLine& Net(void* state) {
    return *static_cast<NetworkLine*>(state);
}

void* NetCreate() {
    return new NetworkLine;
}

void NetDestroy(void* state) {
    delete static_cast<NetworkLine*>(state);
}

bool NetOpen(void* state, const DeviceName& device, const SerialLine& line, const LineOpenOptions& options,
             LineOpenReport* report) {
    NetworkLine& net = Net(state);
    if (!net.Open(device, line, options.connectBound)) {
        report->error = net.LastError();
        report->errorText = net.LastErrorText();
        return false;
    }
    report->warning = net.SettingsWarning();
    if (options.kernelRs485) {
        // The transmitter sits at the far end of the network, keyed by the server's own port.
        report->warning += std::string(report->warning.empty() ? "" : "; ") + net.Name() +
                           ": RS485 mode and RTS keying belong to the device server; set them there";
    }
    return true;
}

void NetClose(void* state) {
    Net(state).Close();
}

WriteOutcome NetWrite(void* state, const uint8_t* bytes, size_t length, std::string* why) {
    NetworkLine& net = Net(state);
    const WriteOutcome outcome = net.Write(bytes, length);
    *why = net.LastWriteText();
    return outcome;
}

size_t NetRead(void* state, uint8_t* buffer, size_t capacity) {
    return Net(state).Read(buffer, capacity);
}

LineWait NetWaitReadable(void* state, std::chrono::microseconds timeout, const LineStop& stop) {
    NetworkLine& net = Net(state);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Data already decoded is there at once; a socket made readable by Telnet commands alone
        // brings none, and the wait goes on for what is left of it.
        if (net.HasData()) {
            return LineWait::Readable;
        }
        if (net.IsGone()) {
            return LineWait::Lost;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        const LineWait waited = WaitDescriptorReadable(net.Fd(), left, stop);
        if (waited == LineWait::Readable) {
            continue;
        }
        if (waited == LineWait::Lost) {
            // Bytes that came before the end are still data; the read also finds the loss's sentence.
            return net.HasData() ? LineWait::Readable : LineWait::Lost;
        }
        return waited;
    }
}

void NetDiscard(void* state) {
    Net(state).Discard();
}

bool NetGone(void* state) {
    return Net(state).IsGone();
}

std::string NetIdentity(void* state) {
    return Net(state).PeerAddress();
}

std::chrono::microseconds NetRoundTrip(void* state) {
    return Net(state).RoundTrip();
}

int NetDescriptor(void* state) {
    return Net(state).Fd();
}

} // namespace

const LineTransport kTcpTransport = {"tcp",       NetCreate,    NetDestroy,      NetOpen,    NetClose,
                                     NetWrite,    NetRead,      NetWaitReadable, NetDiscard, NetGone,
                                     NetIdentity, NetRoundTrip, NetDescriptor};
// The same operations: NetworkLine takes the Telnet side from the device name.
const LineTransport kRfc2217Transport = {"rfc2217",   NetCreate,    NetDestroy,      NetOpen,    NetClose,
                                         NetWrite,    NetRead,      NetWaitReadable, NetDiscard, NetGone,
                                         NetIdentity, NetRoundTrip, NetDescriptor};
