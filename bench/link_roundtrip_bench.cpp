// Link engine figures against an in-process simulated module over loopback
// TCP, each beside the same exchange over a raw socket in the same run:
//   1. request-to-answer round trip (median and 99th percentile);
//   2. pooled throughput (packets per second into the module), raw and
//      pooled in alternating rounds;
//   3. CPU used by an idle connected link.
// It prints figures and ratios; it never fails on a time.
//
//   link_roundtrip_bench [round trips] [packets]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_cpu.h"
#include "bench_link.h"
#include "bench_socket.h"
#include "common/aLink.h"
#include "common/aPacket.h"
#include "modsim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x0000BE7C;
constexpr uint8_t kAddress = 2;
// A packet addressed to no module: the simulator reads and drops it.
constexpr uint8_t kNobody = 0x70;
constexpr int kBatch = 500;  // packets between two markers (below the FIFO bound)

// ---- Raw socket side ----

// Reads until a whole packet has come; its wire size, or 0.
size_t ReceivePacket(int fd, uint8_t* buffer) {
    size_t have = 0;
    for (;;) {
        if (have >= 2 && have >= size_t(buffer[1]) + 2) {
            return have;
        }
        const ssize_t got = recv(fd, buffer + have, 2 + 28 - have, 0);
        if (got <= 0) {
            return 0;
        }
        have += static_cast<size_t>(got);
    }
}

// count build requests over the raw socket fd, each answer read before the
// next request; the round trips in microseconds (fewer when one failed).
std::vector<double> RawRoundTrips(int fd, int count) {
    std::vector<double> samples;
    const uint8_t request[] = {kAddress, 2, 0x49, 0xFF};
    uint8_t answer[32];
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        bench::SendAll(fd, request, sizeof(request));
        if (ReceivePacket(fd, answer) == 0) {
            break;
        }
        samples.push_back(bench::Micros(Clock::now() - start));
    }
    return samples;
}

double RawThroughput(int fd, int packets) {
    std::vector<uint8_t> batch;
    for (int i = 0; i < kBatch; ++i) {
        batch.push_back(kNobody);
        batch.push_back(28);
        batch.insert(batch.end(), 28, static_cast<uint8_t>(i));
    }
    const uint8_t marker[] = {0xAD, 0};
    uint8_t answer[32];
    const auto start = Clock::now();
    for (int sent = 0; sent < packets; sent += kBatch) {
        // As the pooled writer does: at most 4080 bytes per write.
        for (size_t at = 0; at < batch.size(); at += 4080) {
            bench::SendAll(fd, batch.data() + at, std::min<size_t>(4080, batch.size() - at));
        }
        bench::SendAll(fd, marker, sizeof(marker));
        ReceivePacket(fd, answer);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return packets / seconds;
}

// ---- Link side ----

bool IsSyncAnswer(const aPacket* packet, const void*) {
    return packet->dataSize == 0;
}

double LinkThroughput(uint32_t id, int packets) {
    aLink_EnablePooledPackets(id, true);
    uint8_t data[28];
    const uint8_t none = 0;
    const auto start = Clock::now();
    for (int sent = 0; sent < packets; sent += kBatch) {
        for (int i = 0; i < kBatch; ++i) {
            std::fill(std::begin(data), std::end(data), static_cast<uint8_t>(i));
            bench::Put(id, kNobody, sizeof(data), data);
        }
        bench::Put(id, 0xAD, 0, &none);
        aPacketRef answer = aLink_AwaitFirst(id, IsSyncAnswer, nullptr, 5000);
        aPacket_Destroy(&answer);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    aLink_EnablePooledPackets(id, false);
    return packets / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int trips = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int packets = argc > 2 ? std::atoi(argv[2]) : 200000;

    modsim::SimConfig config;
    config.modules.push_back(modsim::parseModuleSpec("serial=0000BE7C,build=4711", false));
    modsim::Simulator simulator(config);
    simulator.open();
    simulator.start();
    const uint16_t port = simulator.tcpPort(kSerial);

    uint32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), port);
    if (id == 0 || aLink_Sync(id) != aErrNone) {
        std::fprintf(stderr, "link_roundtrip_bench: no link to the simulator\n");
        return 1;
    }

    // Raw and link in alternating rounds: how fast a wake-up between two
    // threads is depends on where the scheduler put them, which changes
    // during a run (on a virtual machine, a round trip between two cores
    // can take three times one on a single core), so each round's link
    // median is set against the raw median of the round beside it.
    constexpr int kTripRounds = 10;
    const int rawFd = bench::Dial(port);
    RawRoundTrips(rawFd, 200);
    bench::LinkRoundTripSamples(id, kAddress, 200);
    std::vector<double> rawTrips, linkTrips, added;
    for (int round = 0; round < kTripRounds; ++round) {
        const std::vector<double> rawRound = RawRoundTrips(rawFd, trips / kTripRounds);
        const std::vector<double> linkRound =
            bench::LinkRoundTripSamples(id, kAddress, trips / kTripRounds);
        added.push_back(bench::Summarise(linkRound).median - bench::Summarise(rawRound).median);
        rawTrips.insert(rawTrips.end(), rawRound.begin(), rawRound.end());
        linkTrips.insert(linkTrips.end(), linkRound.begin(), linkRound.end());
    }
    close(rawFd);
    const bench::Spread raw = bench::Summarise(rawTrips);
    const bench::Spread link = bench::Summarise(linkTrips);
    std::printf("round trip, %d requests (0x49 0xFF) over loopback TCP to the simulator,"
                " %d alternating rounds\n",
                trips, kTripRounds);
    std::printf("  raw socket   median %8.1f us   p99 %8.1f us\n", raw.median, raw.p99);
    std::printf("  link engine  median %8.1f us   p99 %8.1f us\n", link.median, link.p99);
    std::printf("  engine adds  median %8.1f us   (median of the rounds; all samples: %.1f us,"
                " ratio %.2f)\n",
                bench::Summarise(added).median, link.median - raw.median,
                link.median / raw.median);

    // Raw and pooled in turns, so that a change in the machine's load
    // (other programs on its cores) weighs on both alike; the median of the
    // rounds' ratios. The rounds are short and many, and which path goes
    // first alternates, so that a spell of load seldom falls on one path
    // only.
    constexpr int kRounds = 20;
    const int throughputFd = bench::Dial(port);
    std::vector<double> rawRates, linkRates, ratios;
    for (int round = 0; round < kRounds; ++round) {
        double raw = 0;
        double pooled = 0;
        if (round % 2 == 0) {
            raw = RawThroughput(throughputFd, packets / kRounds);
            pooled = LinkThroughput(id, packets / kRounds);
        } else {
            pooled = LinkThroughput(id, packets / kRounds);
            raw = RawThroughput(throughputFd, packets / kRounds);
        }
        rawRates.push_back(raw);
        linkRates.push_back(pooled);
        ratios.push_back(pooled / raw);
    }
    close(throughputFd);
    std::printf("throughput, %d packets of 30 bytes, a marker round trip every %d, %d rounds\n",
                packets, kBatch, kRounds);
    std::printf("  raw socket   %10.0f packets/s (median)\n", bench::Summarise(rawRates).median);
    std::printf("  pooled link  %10.0f packets/s (median)   (ratio %.2f, median of the rounds)\n",
                bench::Summarise(linkRates).median, bench::Summarise(ratios).median);

    // Idle: the link's threads run, nothing is sent, the simulator sleeps.
    // The same span without the link gives the simulator's own share.
    const bench::IdleFigures withLink = bench::IdleFiguresOver(4.0);
    const auto stopStart = Clock::now();
    aLink_Destroy(&id);
    const double stopMs =
        std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count();
    const bench::IdleFigures without = bench::IdleFiguresOver(4.0);
    std::printf(
        "idle connected link: process %.3f%% of a core with the link, %.3f%% without;"
        " the link's share %.3f%%\n",
        100.0 * withLink.cpuShare, 100.0 * without.cpuShare,
        100.0 * (withLink.cpuShare - without.cpuShare));
    std::printf(
        "  wake-ups: %.1f/s with the link, %.1f/s without; the link's %.1f/s;"
        " destroying the idle link took %.1f ms\n",
        withLink.wakeupsPerSec, without.wakeupsPerSec,
        withLink.wakeupsPerSec - without.wakeupsPerSec, stopMs);

    simulator.stop();

    // The same idle figures for a COBS-framed serial link on a
    // pseudo-terminal.
    modsim::SimConfig serialConfig;
    serialConfig.modules.push_back(modsim::parseModuleSpec("serial=0000BE7D,transport=pty", false));
    modsim::Simulator serialSimulator(serialConfig);
    serialSimulator.open();
    serialSimulator.start();
    uint32_t serialId =
        aLink_CreateSerial(0x0000BE7D, serialSimulator.path(0x0000BE7D).c_str(), 115200);
    if (serialId != 0) {
        const bench::IdleFigures serialLink = bench::IdleFiguresOver(4.0);
        const auto serialStop = Clock::now();
        aLink_Destroy(&serialId);
        const double serialStopMs =
            std::chrono::duration<double, std::milli>(Clock::now() - serialStop).count();
        const bench::IdleFigures serialWithout = bench::IdleFiguresOver(4.0);
        std::printf(
            "idle serial link (pty): %.3f%% of a core, %.1f wake-ups/s with the link, %.1f/s"
            " without; destroying it took %.1f ms\n",
            100.0 * (serialLink.cpuShare - serialWithout.cpuShare), serialLink.wakeupsPerSec,
            serialWithout.wakeupsPerSec, serialStopMs);
    }
    serialSimulator.stop();
    return 0;
}
