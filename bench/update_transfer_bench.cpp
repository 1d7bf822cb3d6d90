// Firmware transfer figures against in-process simulated modules over
// loopback TCP, all in one run:
//   1. the raw round trip of one request and its answer on a plain socket;
//   2. the same 256 KiB firmware block (after a 2 KiB loader) sent through
//      UpdaterEntity on the plain path (26-byte acknowledged packets) and on
//      the byte-array path with pooled writes, and their ratio.
//   3. a plain socket replaying the byte-array path's firmware phase: the same
//      bytes (recorded through a relay from the library) sent to a module in
//      the same state, each answer awaited, and the library's cost over it;
//   4. with "table": firmware throughput in KiB/s on both paths for 64 KiB,
//      256 KiB and 1 MiB at block sizes 256, 1024 and 4096, each against a
//      fresh simulator.
// It prints figures and ratios; it never fails on a time.
//
//   update_transfer_bench [KiB of firmware] [block size]
//   update_transfer_bench table
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/Module.h"
#include "app/UpdaterDisplayInterface.h"
#include "app/UpdaterEntity.h"
#include "bench_link.h"
#include "bench_module.h"
#include "bench_relay.h"
#include "bench_socket.h"
#include "bench_update.h"
#include "modsim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using Vexmoran::Quillarex::Module;

constexpr uint32_t kPlainSerial = 0x0000A001;
constexpr uint32_t kArraySerial = 0x0000A002;
// Byte-array modules for the recording through the relay and the replay.
constexpr uint32_t kRecordSerial = 0x0000A003;
constexpr uint32_t kReplaySerial = 0x0000A004;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Median microseconds of a build request and its answer on a raw socket.
double RawRoundTrip(uint16_t port, int count) {
    const int fd = bench::Dial(port);
    if (fd < 0) {
        return 0;
    }
    const uint8_t request[] = {2, 2, 0x49, 0xFF};
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (send(fd, request, sizeof(request), MSG_NOSIGNAL) != sizeof(request)) {
            break;
        }
        uint8_t answer[32];
        size_t have = 0;
        while (have < 2 || have < size_t(answer[1]) + 2) {
            const ssize_t got = recv(fd, answer + have, sizeof(answer) - have, 0);
            if (got <= 0) {
                close(fd);
                return 0;
            }
            have += static_cast<size_t>(got);
        }
        samples.push_back(Seconds(Clock::now() - start) * 1e6);
    }
    close(fd);
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

struct Timing {
    bool ok = false;
    bool usedArrays = false;
    double loader = 0;
    double firmware = 0;
};

// Loader phase then one firmware block, as an update sends them (without
// the reboot, whose wait is the module's own time). Through relay when
// given, which records the firmware phase.
Timing Transfer(modsim::Simulator& sim, uint32_t serial, bool wantArrays,
                const std::vector<unsigned char>& loaderBlock,
                const std::vector<unsigned char>& firmwareBlock,
                bench::RecordingRelay* relay = nullptr) {
    Timing t;
    Module module(2, true, 0);
    const uint16_t port = relay != nullptr ? relay->port() : sim.tcpPort(serial);
    if (bench::ConnectOverLoopback(module, serial, port) != aErrNone) {
        return t;
    }
    bench::QuietDisplay display;
    unsigned short blockSize = 0;

    auto start = Clock::now();
    if (!bench::SendLoader(module, loaderBlock)) {
        return t;
    }
    t.loader = Seconds(Clock::now() - start);

    if (relay != nullptr) {
        relay->Record(true);
    }
    start = Clock::now();
    UpdaterEntity firmware;
    firmware.init(&module, 0, true, false);
    if (wantArrays && firmware.CheckUEIDataSupport() == aErrNone) {
        firmware.CheckPooledPacketsSupport();
    }
    t.usedArrays = firmware.UsesUEIData();
    if (firmware.TransferPrepare(firmwareBlock.data(), unsigned(firmwareBlock.size()), 0,
                                 blockSize) != aErrNone ||
        firmware.FirmwareTransfer(firmwareBlock.data(), unsigned(firmwareBlock.size()), blockSize,
                                  display) != aErrNone) {
        return t;
    }
    t.firmware = Seconds(Clock::now() - start);
    if (relay != nullptr) {
        relay->Record(false);
    }
    t.ok = true;
    return t;
}

// The loader phase through the library, then the recorded firmware phase
// replayed over a plain socket to the same module.
bench::Replay ReplayFirmware(modsim::Simulator& sim, uint32_t serial,
                             const std::vector<unsigned char>& loaderBlock,
                             const std::vector<bench::Exchange>& exchanges) {
    {
        Module module(2, true, 0);
        if (bench::ConnectToSimulated(module, sim, serial) != aErrNone ||
            !bench::SendLoader(module, loaderBlock)) {
            return bench::Replay(0, {});
        }
    }
    return bench::Replay(sim.tcpPort(serial), exchanges);
}

// The two modules, one for each path, loaders taking blockSize bytes.
std::unique_ptr<modsim::Simulator> StartModules(unsigned blockSize) {
    modsim::SimConfig config;
    const std::string common = ",block-size=" + std::to_string(blockSize) + ",reboot-ms=60000";
    config.modules.push_back(modsim::parseModuleSpec("serial=A001,uei-data=0" + common, false));
    for (const char* serial : {"A002", "A003", "A004"}) {
        config.modules.push_back(
            modsim::parseModuleSpec(std::string("serial=") + serial + ",uei-data=1" + common, false));
    }
    auto sim = std::make_unique<modsim::Simulator>(config);
    sim->open();
    sim->start();
    return sim;
}

// Firmware KiB/s on both paths for kib KiB at blockSize; zeros on failure.
std::pair<double, double> Throughput(size_t kib, unsigned blockSize) {
    auto sim = StartModules(blockSize);
    const auto loaderBlock = bench::Block(0x20000000, 2048, 1);
    const auto firmwareBlock = bench::Block(0, kib * 1024, 2);
    const Timing plain = Transfer(*sim, kPlainSerial, false, loaderBlock, firmwareBlock);
    const Timing arrays = Transfer(*sim, kArraySerial, true, loaderBlock, firmwareBlock);
    sim->stop();
    return {plain.ok ? double(kib) / plain.firmware : 0.0,
            arrays.ok && arrays.usedArrays ? double(kib) / arrays.firmware : 0.0};
}

int Table() {
    std::printf("firmware throughput, KiB/s (firmware phase only), loopback TCP\n");
    std::printf("%10s %6s %12s %12s\n", "image", "block", "plain path", "array path");
    for (size_t kib : {64, 256, 1024}) {
        for (unsigned blockSize : {256u, 1024u, 4096u}) {
            const auto rates = Throughput(kib, blockSize);
            std::printf("%7zu KiB %6u %12.0f %12.0f\n", kib, blockSize, rates.first, rates.second);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "table") {
        return Table();
    }
    const size_t kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const unsigned blockSize = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 1024;

    auto running = StartModules(blockSize);
    modsim::Simulator& sim = *running;
    const auto loaderBlock = bench::Block(0x20000000, 2048, 1);
    const auto firmwareBlock = bench::Block(0, kib * 1024, 2);

    const double raw = RawRoundTrip(sim.tcpPort(kPlainSerial), 2000);
    const Timing plain = Transfer(sim, kPlainSerial, false, loaderBlock, firmwareBlock);
    std::vector<bench::Exchange> exchanges;
    {
        bench::RecordingRelay relay(sim.tcpPort(kRecordSerial));
        const Timing recorded =
            Transfer(sim, kRecordSerial, true, loaderBlock, firmwareBlock, &relay);
        if (recorded.ok) {
            exchanges = relay.Exchanges();
        }
    }
    // The library and the replay in turns, so that a change in the
    // machine's load weighs on both alike; the median of the rounds.
    constexpr int kRounds = 5;
    Timing arrays;
    bench::Replay replay(0, {});
    std::vector<double> libraryTimes, replayTimes, ratios;
    for (int round = 0; round < kRounds; ++round) {
        arrays = Transfer(sim, kArraySerial, true, loaderBlock, firmwareBlock);
        replay = ReplayFirmware(sim, kReplaySerial, loaderBlock, exchanges);
        if (!arrays.ok || replay.seconds <= 0) {
            break;
        }
        libraryTimes.push_back(arrays.firmware);
        replayTimes.push_back(replay.seconds);
        ratios.push_back(arrays.firmware / replay.seconds);
    }
    arrays.firmware = bench::Summarise(libraryTimes).median;
    replay.seconds = ratios.size() == kRounds ? bench::Summarise(replayTimes).median : -1;
    sim.stop();
    if (!plain.ok || !arrays.ok || !arrays.usedArrays || replay.seconds < 0) {
        std::fprintf(stderr, "a transfer failed (plain %d, arrays %d/%d, replay %d)\n", plain.ok,
                     arrays.ok, arrays.usedArrays, replay.seconds >= 0);
        return 1;
    }
    size_t sentBytes = 0;
    for (const bench::Exchange& exchange : exchanges) {
        sentBytes += exchange.sent.size();
    }

    const size_t pieces = (kib * 1024 + blockSize - 1) / blockSize;
    const size_t plainExchanges = (kib * 1024 + 25) / 26 + 2 * pieces;
    std::printf("firmware %zu KiB, block size %u (%zu pieces), loader 2 KiB, loopback TCP\n", kib,
                blockSize, pieces);
    std::printf("raw socket round trip (median)      %8.1f us\n", raw);
    std::printf("plain path:  loader %7.3f s  firmware %7.3f s  (%zu exchanges, %.1f us each)\n",
                plain.loader, plain.firmware, plainExchanges,
                plain.firmware * 1e6 / plainExchanges);
    std::printf("array path:  loader %7.3f s  firmware %7.3f s  (%zu pieces, %.1f us each;"
                " median of %d rounds)\n",
                arrays.loader, arrays.firmware, pieces, arrays.firmware * 1e6 / pieces, kRounds);
    std::printf(
        "plain socket replay of the array path's firmware phase: %7.3f s  (median; %zu exchanges,"
        " %zu bytes sent, %zu answers differing; %.1f us a piece)\n",
        replay.seconds, exchanges.size(), sentBytes, replay.differing,
        replay.seconds * 1e6 / pieces);
    std::printf("array path / plain socket replay: %.2fx (median of the rounds' ratios)\n",
                bench::Summarise(ratios).median);
    std::printf("firmware phase: array path is %.1fx faster than the plain path\n",
                plain.firmware / arrays.firmware);
    std::printf("plain exchange / raw round trip: %.2fx\n",
                plain.firmware * 1e6 / plainExchanges / raw);
    return 0;
}
