// SPDX-License-Identifier: GPL-3.0-or-later
#include "modbus_server.h"

#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "log.h"

namespace {

constexpr int kLowerPriority = 5; // nice steps below the rest of the gateway

constexpr int kHeader = 7; // MBAP header; the unit id is its last byte
constexpr size_t kReceive = 1024; // what one recv may take; a client's unfinished request stays below 260

int Word(const uint8_t* p) {
    return (p[0] << 8) | p[1];
}

// Bytes a client has sent that are not yet answered. libmodbus's own receive takes four calls
// per request (select and recv for the header, again for the rest) and waits, up to its byte
// timeout, for a request that comes in pieces while every other client waits too. The server
// frames requests itself from the MBAP length: one recv per readiness, nothing waited for.
struct Pending {
    // The slack past kReceive lets libmodbus read a short request's absent address bytes
    // (it reads them for every function) without leaving the array.
    std::array<uint8_t, kReceive + MODBUS_TCP_MAX_ADU_LENGTH> bytes{};
    size_t used = 0;
};

// The length of the request at the front of `bytes`; 0 while it is not whole, -1 when the bytes
// are no Modbus TCP request: a protocol identifier other than 0, a length that cannot be, or a
// function whose fields do not fill the length given. Unknown functions pass, to be answered
// with "illegal function".
int RequestLength(const uint8_t* bytes, size_t size) {
    if (size < 6)
        return 0;
    const int length = Word(bytes + 4); // the unit id, the function and its data
    if (Word(bytes + 2) != 0 || length < 2 || 6 + length > MODBUS_TCP_MAX_ADU_LENGTH)
        return -1;
    if (size < static_cast<size_t>(6 + length))
        return 0;
    const int pdu = length - 1;
    const uint8_t* f = bytes + kHeader;
    int expected = pdu;
    switch (f[0]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        expected = 5;
        break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: // address, count, byte count, the bytes
        expected = pdu >= 6 ? 6 + f[5] : 6;
        break;
    case MODBUS_FC_MASK_WRITE_REGISTER:
        expected = 7;
        break;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: // read address and count, write address, count, byte count
        expected = pdu >= 10 ? 10 + f[9] : 10;
        break;
    case MODBUS_FC_READ_EXCEPTION_STATUS:
    case MODBUS_FC_REPORT_SLAVE_ID:
        expected = 1;
        break;
    default:
        break;
    }
    return pdu == expected ? 6 + length : -1;
}

// Answers one whole request from the latest readings; false when the answer could not be sent
// (the client is gone or does not read its answers).
bool Answer(modbus_t* ctx, modbus_mapping_t* map, const ReadingStore& store, const WriteRequest& write,
            const uint8_t* query, int length) {
    const int unit = query[kHeader - 1];
    const int function = query[kHeader];
    const ControllerSnapshot s = store.Get(unit);
    if (!s.known)
        return modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_GATEWAY_PATH) >= 0;
    const bool writes = function == MODBUS_FC_WRITE_SINGLE_REGISTER || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    if (!s.online && !writes)
        return modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_GATEWAY_TARGET) >= 0;
    const auto age = s.hasPv ? std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.pvAt)
                                   .count()
                             : 65535;
    map->tab_input_registers[0] = static_cast<uint16_t>(static_cast<int16_t>(s.pvRaw));
    map->tab_input_registers[1] = static_cast<uint16_t>(s.decimals);
    map->tab_input_registers[2] = s.online ? 1 : 0;
    map->tab_input_registers[3] = static_cast<uint16_t>(std::min<long long>(age, 65535));
    map->tab_input_registers[4] = static_cast<uint16_t>(static_cast<int16_t>(s.svRaw));
    map->tab_registers[0] = static_cast<uint16_t>(static_cast<int16_t>(s.svRaw));
    if (writes) {
        const bool single = function == MODBUS_FC_WRITE_SINGLE_REGISTER;
        const int address = Word(&query[kHeader + 1]);
        const int count = single ? 1 : Word(&query[kHeader + 3]);
        if (address != 0 || count != 1)
            return modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS) >= 0;
        if (!single && query[kHeader + 5] != 2) // one register is two bytes
            return modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE) >= 0;
        const int value = static_cast<int16_t>(Word(&query[kHeader + (single ? 3 : 6)]));
        std::string why;
        if (!s.allowWrite || !s.online || !write(unit, value, &why)) {
            if (why.empty())
                why = !s.allowWrite ? "allow_write is off" : "the controller is offline";
            LogLine(LogLevel::Warning,
                    "Modbus write of " + std::to_string(value) + " to unit " + std::to_string(unit) + " refused: " + why);
            return modbus_reply_exception(ctx, query,
                                          !s.online       ? MODBUS_EXCEPTION_GATEWAY_TARGET
                                          : !s.allowWrite ? MODBUS_EXCEPTION_ILLEGAL_FUNCTION
                                                          : MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE) >= 0;
        }
    }
    return modbus_reply(ctx, query, length, map) >= 0;
}

} // namespace

ModbusServer::ModbusServer(ModbusConfig config, const ReadingStore& store, WriteRequest write)
    : m_config(std::move(config)), m_store(store), m_write(std::move(write)) {}

ModbusServer::~ModbusServer() {
    Stop();
}

bool ModbusServer::Start(std::string* error) {
    std::unique_ptr<modbus_t, decltype(&modbus_free)> ctx(
        modbus_new_tcp_pi(m_config.host.c_str(), std::to_string(m_config.port).c_str()), &modbus_free);
    if (!ctx) {
        *error = std::string("Modbus TCP: ") + modbus_strerror(errno);
        return false;
    }
    // Room for every allowed client connecting at once: with a shorter queue the ones beyond it
    // wait out a SYN retry, a second or more, before they are even accepted.
    m_listenFd = modbus_tcp_pi_listen(ctx.get(), std::clamp(m_config.maxClients, 16, SOMAXCONN));
    if (m_listenFd < 0) {
        *error = "Modbus TCP: cannot listen on " + m_config.host + " port " + std::to_string(m_config.port) + ": " +
                 modbus_strerror(errno);
        return false;
    }
    // A client that gives up between the readiness and accept must not leave the thread in accept.
    fcntl(m_listenFd, F_SETFL, fcntl(m_listenFd, F_GETFL) | O_NONBLOCK);
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread(&ModbusServer::Serve, this);
    return true;
}

void ModbusServer::Stop() {
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_stopFd, &one, sizeof one);
        m_thread.join();
    }
    if (m_listenFd >= 0)
        close(m_listenFd);
    if (m_stopFd >= 0)
        close(m_stopFd);
    m_listenFd = m_stopFd = -1;
}

void ModbusServer::Serve() {
    pthread_setname_np(pthread_self(), "modbus");
    // Answers come from the store and can wait a moment; a line cannot. Below the bus threads in
    // priority, a flood of Modbus requests takes only what polling leaves of the CPU. (Lowering
    // one's own priority needs no privilege.)
    const auto self = static_cast<id_t>(gettid());
    setpriority(PRIO_PROCESS, self, std::min(getpriority(PRIO_PROCESS, self) + kLowerPriority, 19));
    // One context for every client: libmodbus keeps only the socket in it for a reply.
    std::unique_ptr<modbus_t, decltype(&modbus_free)> ctx(modbus_new_tcp("127.0.0.1", 0), &modbus_free);
    std::unique_ptr<modbus_mapping_t, decltype(&modbus_mapping_free)> map(
        modbus_mapping_new_start_address(0, 0, 0, 0, 0, 1, 0, 5), &modbus_mapping_free);
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    if (!ctx || !map || poller < 0) {
        LogLine(LogLevel::Error, std::string("Modbus TCP server cannot run: ") + std::strerror(errno));
        if (poller >= 0)
            close(poller);
        return;
    }
    const auto watch = [poller](int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) == 0;
    };
    watch(m_stopFd);
    watch(m_listenFd);
    std::unordered_map<int, Pending> clients;
    const auto drop = [&clients](int fd) {
        close(fd); // leaves the epoll set with it
        clients.erase(fd);
    };
    std::array<epoll_event, 64> events{};
    for (bool stopping = false; !stopping;) {
        const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), -1);
        if (ready < 0 && errno != EINTR) {
            LogLine(LogLevel::Error, std::string("Modbus TCP server stopped: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < ready && !stopping; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_stopFd) {
                stopping = true;
            } else if (fd == m_listenFd) {
                const int client = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                // Bounded: the others keep their answers quick.
                if (static_cast<int>(clients.size()) >= m_config.maxClients || !watch(client)) {
                    close(client);
                    continue;
                }
                // Answers to requests sent back to back go out one after the other: without this
                // the second would wait for the client's acknowledgement of the first.
                const int one = 1;
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                clients.try_emplace(client);
            } else if (const auto it = clients.find(fd); it != clients.end()) {
                Pending& pending = it->second;
                const ssize_t got = recv(fd, pending.bytes.data() + pending.used, kReceive - pending.used, MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue; // nothing after all (the number may belong to a client accepted in this round)
                if (got <= 0) {
                    drop(fd); // gone
                    continue;
                }
                pending.used += static_cast<size_t>(got);
                modbus_set_socket(ctx.get(), fd);
                size_t done = 0;
                int length = 0;
                while ((length = RequestLength(pending.bytes.data() + done, pending.used - done)) > 0 &&
                       Answer(ctx.get(), map.get(), m_store, m_write, pending.bytes.data() + done, length))
                    done += static_cast<size_t>(length);
                if (length != 0) {
                    drop(fd); // no Modbus TCP request, or its answer could not be sent
                    continue;
                }
                pending.used -= done;
                std::memmove(pending.bytes.data(), pending.bytes.data() + done, pending.used);
            }
        }
    }
    for (const auto& [fd, pending] : clients)
        close(fd);
    close(poller);
}
