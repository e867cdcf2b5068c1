// SPDX-License-Identifier: GPL-3.0-or-later
// bench_scan: how long orvelctl's scan of addresses 01 to 99 takes on the simulated bus with three
// controllers, beside the console's walk of the same bus, and the floor of a scan at 9600 bit/s
// beside the scan at the default answer timeout. A program that prints figures, not a test.
#include <chrono>
#include <cstdio>
#include <string>

#include "bus_link.h"
#include "commands.h"
#include "main_dialog.h"
#include "sim_server.h"

namespace {

using Seconds = std::chrono::duration<double>;

// Runs one scan over the whole range; its output goes nowhere but its lines are counted (one per
// controller found). Paced: the bus delivers bytes at 9600 bit/s and answers after 10 ms.
bool TimeScan(std::chrono::milliseconds timeout, Seconds* took, int* status, bool paced = false, int* found = nullptr) {
    SimOptions options;
    options.controllers = DefaultControllers();
    options.controllers.resize(3);
    options.pace = paced;
    SimServer bus(options);
    std::string error;
    if (!bus.Start(&error)) {
        std::fprintf(stderr, "bench_scan: %s\n", error.c_str());
        return false;
    }
    LineOptions line;
    line.device = bus.DevicePath();
    line.timeout = timeout;
    BusLink link;
    if (!link.Open(line, &error)) {
        std::fprintf(stderr, "bench_scan: %s\n", error.c_str());
        return false;
    }
    ScanOptions wholeBus;
    for (int address = 1; address <= 99; ++address)
        wholeBus.addresses.push_back(address);
    std::FILE* out = std::tmpfile();
    std::FILE* sink = std::fopen("/dev/null", "w");
    const auto start = std::chrono::steady_clock::now();
    *status = RunScan(link, wholeBus, out, sink);
    *took = std::chrono::steady_clock::now() - start;
    std::rewind(out);
    int lines = 0;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out))
        lines += c == '\n' ? 1 : 0;
    if (found != nullptr)
        *found = lines;
    std::fclose(out);
    std::fclose(sink);
    return true;
}

} // namespace

int main() {
    using namespace std::chrono_literals;
    constexpr int kAddresses = 99;
    constexpr int kResponders = 3;

    Seconds fast{};
    int status = 0;
    if (!TimeScan(20ms, &fast, &status))
        return 1;
    // The console's walk asks one new address every other request tick once a controller is
    // listed (walk step, answer tick, poll of the selected address, answer tick).
    const Seconds walk = kPollPeriod * 4 * kAddresses;
    std::printf("scan 01-99, simulated bus, 3 controllers, --timeout 20: %6.2f s (exit %d)\n", fast.count(), status);
    std::printf("console's walk of the same bus (99 walk steps of 4 ticks of %lld ms): %6.1f s\n",
                static_cast<long long>(kPollPeriod.count()), walk.count());

    LineOptions line9600; // 9600 bit/s, 8N1
    const auto request = CharacterTime(line9600) * POLL_BLOCK_LENGTH;
    const auto answer = CharacterTime(line9600) * 16;
    const auto wait = DefaultAnswerTimeout(line9600);
    const Seconds floor = (kAddresses - kResponders) * (request + wait) + kResponders * 2 * (request + answer);
    std::printf("floor at 9600 bit/s: %d silent x (request %.1f ms + wait %.1f ms) + %d x PV and SV (request + "
                "answer %.1f ms): %6.2f s\n",
                kAddresses - kResponders, request.count() / 1000.0, wait.count() / 1000.0, kResponders,
                answer.count() / 1000.0, floor.count());

    Seconds normal{};
    if (!TimeScan(std::chrono::duration_cast<std::chrono::milliseconds>(wait), &normal, &status))
        return 1;
    std::printf("scan at the default timeout (%.1f ms), simulated bus: %6.2f s (exit %d; a pseudo-terminal "
                "takes no wire time)\n",
                wait.count() / 1000.0, normal.count(), status);

    // On a paced bus (bytes at 9600 bit/s, 10 ms turnaround) with the timeout counted to the
    // answer's first byte: the floor is each silent address's request and timeout, and each
    // responder's PV and SV (request, turnaround, answer).
    constexpr auto kFirstByte = 25ms;
    constexpr auto kTurnaround = 10ms;
    const Seconds pacedFloor = (kAddresses - kResponders) * (request + kFirstByte) +
                               kResponders * 2 * (request + kTurnaround + answer);
    Seconds paced{};
    int found = 0;
    if (!TimeScan(kFirstByte, &paced, &status, true, &found))
        return 1;
    std::printf("paced bus at 9600 bit/s, --timeout 25 to the first byte: %6.2f s, %d of %d controllers found "
                "(exit %d); floor %6.2f s; ratio %.2f (target <= 1.2)\n",
                paced.count(), found, kResponders, status, pacedFloor.count(), paced.count() / pacedFloor.count());
    return 0;
}
