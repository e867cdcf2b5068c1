// SPDX-License-Identifier: GPL-3.0-or-later
#include "modbus_server.h"

#include <modbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "log.h"

namespace {

constexpr int kHeader = 7; // MBAP header; the unit id is its last byte

int Word(const uint8_t* p) {
    return (p[0] << 8) | p[1];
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
    m_listenFd = modbus_tcp_pi_listen(ctx.get(), 16);
    if (m_listenFd < 0) {
        *error = "Modbus TCP: cannot listen on " + m_config.host + " port " + std::to_string(m_config.port) + ": " +
                 modbus_strerror(errno);
        return false;
    }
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
    // One context for every client: libmodbus keeps only the socket and the header in it.
    std::unique_ptr<modbus_t, decltype(&modbus_free)> ctx(modbus_new_tcp("127.0.0.1", 0), &modbus_free);
    std::unique_ptr<modbus_mapping_t, decltype(&modbus_mapping_free)> map(
        modbus_mapping_new_start_address(0, 0, 0, 0, 0, 1, 0, 5), &modbus_mapping_free);
    if (!ctx || !map)
        return;
    // A request is read once poll says it has begun; the rest of it may keep every other client
    // waiting only this long (a network hands a request over in one piece).
    modbus_set_indication_timeout(ctx.get(), 0, 50000);
    modbus_set_byte_timeout(ctx.get(), 0, 50000);
    std::vector<int> clients;
    std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
    for (;;) {
        std::vector<pollfd> watch{{m_stopFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        for (const int fd : clients)
            watch.push_back({fd, POLLIN, 0});
        if (poll(watch.data(), watch.size(), -1) < 0 && errno != EINTR)
            break;
        if ((watch[0].revents & POLLIN) != 0)
            break;
        if ((watch[1].revents & POLLIN) != 0) {
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && static_cast<int>(clients.size()) >= m_config.maxClients) {
                close(fd); // bounded: the others keep their answers quick
            } else if (fd >= 0) {
                clients.push_back(fd);
            }
        }
        for (size_t i = 2; i < watch.size(); ++i) {
            if (watch[i].revents == 0)
                continue;
            const int fd = watch[i].fd;
            modbus_set_socket(ctx.get(), fd);
            const int length = modbus_receive(ctx.get(), query.data());
            // Gone, or no Modbus TCP request (its protocol identifier is 0): dropped.
            if (length <= kHeader || query[2] != 0 || query[3] != 0) {
                close(fd);
                clients.erase(std::find(clients.begin(), clients.end(), fd));
                continue;
            }
            const int unit = query[kHeader - 1];
            const int function = query[kHeader];
            const ControllerSnapshot s = m_store.Get(unit);
            if (!s.known) {
                modbus_reply_exception(ctx.get(), query.data(), MODBUS_EXCEPTION_GATEWAY_PATH);
                continue;
            }
            const bool writes = function == MODBUS_FC_WRITE_SINGLE_REGISTER || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
            if (!s.online && !writes) {
                modbus_reply_exception(ctx.get(), query.data(), MODBUS_EXCEPTION_GATEWAY_TARGET);
                continue;
            }
            const auto age = s.hasPv ? std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - s.pvAt)
                                           .count()
                                     : 65535;
            map->tab_input_registers[0] = static_cast<uint16_t>(static_cast<int16_t>(s.pvRaw));
            map->tab_input_registers[1] = static_cast<uint16_t>(s.decimals);
            map->tab_input_registers[2] = s.online ? 1 : 0;
            map->tab_input_registers[3] = static_cast<uint16_t>(std::min<long long>(age, 65535));
            map->tab_input_registers[4] = static_cast<uint16_t>(static_cast<int16_t>(s.svRaw));
            map->tab_registers[0] = static_cast<uint16_t>(static_cast<int16_t>(s.svRaw));
            if (writes) {
                const int address = Word(&query[kHeader + 1]);
                const int count = function == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : Word(&query[kHeader + 3]);
                if (address != 0 || count != 1) {
                    modbus_reply_exception(ctx.get(), query.data(), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
                    continue;
                }
                const int value = static_cast<int16_t>(
                    Word(&query[kHeader + (function == MODBUS_FC_WRITE_SINGLE_REGISTER ? 3 : 6)]));
                std::string why;
                if (!s.allowWrite || !s.online || !m_write(unit, value, &why)) {
                    if (why.empty())
                        why = !s.allowWrite ? "allow_write is off" : "the controller is offline";
                    LogLine(LogLevel::Warning, "Modbus write of " + std::to_string(value) + " to unit " +
                                                   std::to_string(unit) + " refused: " + why);
                    modbus_reply_exception(ctx.get(), query.data(),
                                           !s.online ? MODBUS_EXCEPTION_GATEWAY_TARGET
                                           : !s.allowWrite ? MODBUS_EXCEPTION_ILLEGAL_FUNCTION
                                                           : MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
                    continue;
                }
            }
            modbus_reply(ctx.get(), query.data(), length, map.get());
        }
    }
    for (const int fd : clients)
        close(fd);
}
