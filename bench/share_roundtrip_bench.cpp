// Network sharing figures, in one run against an in-process simulated module
// over loopback TCP, inside a network namespace of its own (root; otherwise
// it runs where it is, serving 127.0.0.1 only):
//   1. a client's request round trip through the network server beside the
//      direct link's round trip to the same kind of module (goal: at most 2x);
//   2. CPU used by a server with one idle client, beside the process idling
//      with the direct link only (goal: under 0.5% of a core).
// It prints figures and ratios; it never fails on a time.
//
//   share_roundtrip_bench [round trips]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_cpu.h"
#include "common/aLink.h"
#include "common/aPacket.h"
#include "modsim/simulator.h"
#include "support/private_network.h"

namespace {

using Clock = std::chrono::steady_clock;

const bool kPrivate = qxtest::EnterPrivateNetwork();

constexpr uint32_t kDirectSerial = 0x0000BE71;
constexpr uint32_t kSharedSerial = 0x0000BE72;
constexpr uint8_t kAddress = 2;

bool IsBuild(const aPacket* packet, const void*) {
    return packet->dataSize == 6 && packet->data[0] == 0x49 && packet->data[1] == 0xFF;
}

struct Spread {
    double median;
    double p99;
};

// Round trips of the build request (0x49 0xFF) on link id.
Spread RoundTrips(uint32_t id, int count) {
    std::vector<double> samples;
    const uint8_t request[] = {0x49, 0xFF};
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        aPacketRef packet = aPacket_CreateWithData(kAddress, sizeof request, request);
        aLink_PutPacket(id, packet);
        aPacket_Destroy(&packet);
        aPacketRef answer = aLink_AwaitFirst(id, IsBuild, nullptr, 1000);
        if (answer == nullptr) {
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        aPacket_Destroy(&answer);
    }
    if (samples.empty()) {
        return {0, 0};
    }
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return {samples[n / 2], samples[std::min(n - 1, n * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
    const int trips = argc > 1 ? std::atoi(argv[1]) : 3000;
    std::printf("network namespace of its own: %s\n", kPrivate ? "yes" : "no (not root)");

    modsim::SimConfig config;
    config.modules.push_back(modsim::parseModuleSpec("serial=0000BE71,build=4711", false));
    config.modules.push_back(modsim::parseModuleSpec("serial=0000BE72,build=4711", false));
    modsim::Simulator simulator(config);
    simulator.open();
    simulator.start();
    const uint32_t loopback = htonl(INADDR_LOOPBACK);

    uint32_t direct = aLink_CreateTCPIP(kDirectSerial, loopback, simulator.tcpPort(kDirectSerial));
    if (direct == 0 || aLink_Sync(direct) != aErrNone) {
        std::fprintf(stderr, "share_roundtrip_bench: no direct link to the simulator\n");
        return 1;
    }
    const double idleDirect = bench::IdleCpuShare(5.0);

    uint32_t device = aLink_CreateTCPIP(kSharedSerial, loopback, simulator.tcpPort(kSharedSerial));
    uint16_t port = 0;
    uint32_t networkInterface = 0;
    uint32_t client = device != 0 && aLink_Sync(device) == aErrNone
                          ? aLink_CreateServer(device, &port, &networkInterface, true)
                          : 0;
    if (client == 0) {
        std::fprintf(stderr, "share_roundtrip_bench: the module could not be shared\n");
        return 1;
    }

    RoundTrips(direct, 200);
    RoundTrips(client, 200);
    const Spread directTrip = RoundTrips(direct, trips);
    const Spread clientTrip = RoundTrips(client, trips);
    std::printf("round trip, %d requests (0x49 0xFF) over loopback TCP to the simulator\n", trips);
    std::printf("  direct link   median %8.1f us   p99 %8.1f us\n", directTrip.median,
                directTrip.p99);
    std::printf("  shared client median %8.1f us   p99 %8.1f us   (ratio %.2f, goal <= 2)\n",
                clientTrip.median, clientTrip.p99, clientTrip.median / directTrip.median);

    const double idleShared = bench::IdleCpuShare(5.0);
    std::printf("idle CPU, share of one core over 5 s\n");
    std::printf("  direct link only              %6.3f%%\n", idleDirect * 100);
    std::printf("  plus a server with one client %6.3f%%   (server and client add %.3f%%, goal < 0.5%%)\n",
                idleShared * 100, (idleShared - idleDirect) * 100);

    aLink_Destroy(&client);
    aLink_Destroy(&direct);
    simulator.stop();
    return 0;
}
