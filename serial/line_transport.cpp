// SPDX-License-Identifier: GPL-3.0-or-later
#include "line_transport.h"

#include <poll.h>

#include <cerrno>

namespace {

// The local serial device: one CSerialPort and the handle its open gave.
struct SerialState {
    SerialDevice port;
    // Null before the first open, after a failed one and after SerialClose. It is only borrowed
    // from the port and not freed here.
    PortHandle* handle = nullptr;
};

// The cast is unchecked: state must be the pointer that SerialCreate returned and SerialDestroy
// has not yet taken.
SerialState& Serial(void* state) {
    return *static_cast<SerialState*>(state);
}

void* SerialCreate() {
    return new SerialState;
}

void SerialDestroy(void* state) {
    delete static_cast<SerialState*>(state);
}

bool SerialOpen(void* state, const DeviceName& device, const SerialLine& line, const LineOpenOptions& options,
                LineOpenReport* report) {
    SerialState& s = Serial(state);
    // Set afresh on each open, so no option of an earlier open on the same state carries over.
    s.port.SetKernelRs485(options.kernelRs485);
    s.port.SetNonBlocking(options.nonBlocking);
    s.port.SetLineOps(options.lineOps);
    s.handle = s.port.Open(device.path, line);
    report->error = s.port.LastError();
    report->errorText = s.handle == nullptr ? s.port.LastErrorText() : std::string();
    report->warning = s.port.Rs485Refusal();
    report->kernelRs485 = s.port.KernelRs485();
    return s.handle != nullptr;
}

void SerialClose(void* state) {
    Serial(state).port.Close();
    // Dropped so that a later wait or descriptor request sees -1 instead of reading through the
    // handle of a closed port.
    Serial(state).handle = nullptr;
}

WriteOutcome SerialWrite(void* state, const uint8_t* bytes, size_t length, std::string* why) {
    SerialDevice& port = Serial(state).port;
    port.Write(bytes, static_cast<int>(length));
    *why = port.LastWriteText();
    return port.LastWrite();
}

size_t SerialRead(void* state, uint8_t* buffer, size_t capacity) {
    const int n = Serial(state).port.Read(buffer, static_cast<int>(capacity));
    // A negative count from the port becomes 0, because size_t cannot carry it and 0 means only
    // that nothing came now; loss is told by SerialGone.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

LineWait SerialWaitReadable(void* state, std::chrono::microseconds timeout, const LineStop& stop) {
    const SerialState& s = Serial(state);
    // Without a handle the wait runs on -1, which ppoll skips, so only the stop or the timeout
    // ends it.
    return WaitDescriptorReadable(s.handle != nullptr ? s.handle->fd : -1, timeout, stop);
}

void SerialDiscard(void* state) {
    Serial(state).port.DiscardInput();
}

bool SerialGone(void* state) {
    return Serial(state).port.IsGone();
}

std::string SerialIdentity(void* state) {
    return Serial(state).port.Identity();
}

std::chrono::microseconds SerialRoundTrip(void*) {
    return std::chrono::microseconds{0};
}

int SerialDescriptor(void* state) {
    const SerialState& s = Serial(state);
    return s.handle != nullptr && s.port.IsOpen() ? s.handle->fd : -1;
}

} // namespace

// The entries are matched by position with LineTransport's fields. destroy, close and discard
// share one signature, so swapping them would still compile.
const LineTransport kSerialTransport = {"serial",        SerialCreate, SerialDestroy,  SerialOpen,
                                        SerialClose,     SerialWrite,  SerialRead,     SerialWaitReadable,
                                        SerialDiscard,   SerialGone,   SerialIdentity, SerialRoundTrip,
                                        SerialDescriptor};

const LineTransport* TransportFor(const DeviceName& device) {
    switch (device.kind) {
    case DeviceName::Kind::Local:
        return &kSerialTransport;
    case DeviceName::Kind::Tcp:
        return &kTcpTransport;
    case DeviceName::Kind::Rfc2217:
        return &kRfc2217Transport;
    }
    // Reached by a kind without a case above; TransportLine::Open turns the null into an error
    // text.
    return nullptr;
}

LineWait WaitDescriptorReadable(int fd, std::chrono::microseconds timeout, const LineStop& stop) {
    // Fixed once, so interruptions do not lengthen the wait: 50 ms interrupted after 20 goes on
    // for the remaining 30.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked again after each interrupted ppoll. A signal the thread keeps blocked and
        // stop.mask lets through cannot slip in between this check and the wait: it stays pending
        // and interrupts ppoll.
        if (stop.requested != nullptr && stop.requested())
            return LineWait::Stopped;
        // ppoll ignores negative descriptors: fd -1 makes this a stoppable sleep, as
        // LineTransaction::Sleep uses it, and stop.fd -1 means no stop descriptor.
        pollfd watch[2] = {{fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
        const timespec limit = ToTimespec(
            std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now()));
        const int n = ppoll(watch, 2, &limit, stop.mask);
        if (n < 0 && errno == EINTR)
            continue; // requested decides; any other signal only shortened the wait
        if (n <= 0)
            return LineWait::TimedOut;
        // Looked at before the line, so a stop wins when bytes are ready too.
        if ((watch[1].revents & POLLIN) != 0)
            return LineWait::Stopped;
        // Tested before the hang-up flags, since both can be set together and bytes that came
        // before the hang-up must still be read.
        if ((watch[0].revents & POLLIN) != 0)
            return LineWait::Readable;
        // A device that has gone reports POLLHUP while reads give nothing: waiting on would spin.
        if ((watch[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return LineWait::Lost;
    }
}

TransportLine::~TransportLine() {
    Release();
}

// Also runs after Close or a failed open, when the state still exists, so a transport's close must
// bear being called on a line that is not open. The name and identity are left alone.
void TransportLine::Release() {
    if (m_transport != nullptr && m_state != nullptr) {
        m_transport->close(m_state);
        m_transport->destroy(m_state);
    }
    m_transport = nullptr;
    m_state = nullptr;
    m_open = false;
}

bool TransportLine::Open(const std::string& name, const SerialLine& line, const LineOpenOptions& options,
                         LineOpenReport* report) {
    // The old line goes first, even if the new name then proves invalid.
    Release();
    m_name = name;
    *report = LineOpenReport{};
    DeviceName device;
    if (!ParseDeviceName(name, &device, &report->errorText))
        return false;
    const LineTransport* transport = TransportFor(device);
    if (transport == nullptr) {
        report->errorText = name + ": no transport here reaches this kind of device";
        return false;
    }
    // Stored before the open is tried, so that after a failure Release still finds the state and
    // frees it.
    m_transport = transport;
    m_state = transport->create();
    m_open = transport->open(m_state, device, line, options, report);
    if (m_open)
        m_identity = transport->identity(m_state);
    return m_open;
}

// Keeps the transport and its state; the next Open or the destructor frees them.
void TransportLine::Close() {
    if (m_open)
        m_transport->close(m_state);
    m_open = false;
}

WriteOutcome TransportLine::Write(const uint8_t* bytes, size_t length, std::string* why) {
    if (!m_open) {
        *why = "port closed";
        return WriteOutcome::NotOpen;
    }
    return m_transport->write(m_state, bytes, length, why);
}

size_t TransportLine::Read(uint8_t* buffer, size_t capacity) {
    return m_open ? m_transport->read(m_state, buffer, capacity) : 0;
}

LineWait TransportLine::WaitReadable(std::chrono::microseconds timeout, const LineStop& stop) {
    // Lost at once, so a caller does not sit out its timeout on a closed line.
    if (!m_open)
        return LineWait::Lost;
    return m_transport->waitReadable(m_state, timeout, stop);
}

void TransportLine::Discard() {
    if (m_open)
        m_transport->discard(m_state);
}

// A closed line is not gone: the answer turns false after Close, even if the device was lost
// before.
bool TransportLine::IsGone() const {
    return m_open && m_transport->gone(m_state);
}

int TransportLine::Descriptor() const {
    return m_open ? m_transport->descriptor(m_state) : -1;
}

std::chrono::microseconds TransportLine::RoundTrip() const {
    return m_open ? m_transport->roundTrip(m_state) : std::chrono::microseconds{0};
}

timespec ToTimespec(std::chrono::microseconds duration) {
    // A deadline already past gives a negative rest, which ppoll would refuse; zero makes it look
    // once without waiting.
    if (duration.count() < 0)
        duration = std::chrono::microseconds{0};
    // Whole seconds are split off to keep the nanoseconds below 1,000,000,000: 1,500,000 µs gives
    // 1 s and 500,000,000 ns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>((duration - seconds).count() * 1000)};
}
