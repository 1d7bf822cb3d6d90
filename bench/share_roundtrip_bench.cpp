// Network sharing figures, in one run against an in-process simulated module
// over loopback TCP, inside a network namespace of its own (root; otherwise
// it runs where it is, serving 127.0.0.1 only):
//   1. a client's request round trip through the network server beside the
//      direct link's round trip to the same kind of module (goal: at most 2x),
//      and a bare ZeroMQ client's (what the server alone costs);
//   2. CPU used by a server with one idle client, beside the process idling
//      with the direct link only (goal: under 0.5% of a core).
// It prints figures and ratios; it never fails on a time.
//
//   share_roundtrip_bench [round trips]
#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_cpu.h"
#include "bench_link.h"
#include "common/aLink.h"
#include "modsim/simulator.h"
#include "support/private_network.h"

namespace {

const bool kPrivate = qxtest::EnterPrivateNetwork();

constexpr uint32_t kDirectSerial = 0x0000BE71;
constexpr uint32_t kSharedSerial = 0x0000BE72;
constexpr uint8_t kAddress = 2;

// The same requests from a bare ZeroMQ client straight to the server's port.
bench::Spread BareClientRoundTrips(uint16_t port, int count) {
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    zsock_connect(socket, "tcp://127.0.0.1:%u", port);
    zsock_set_rcvtimeo(socket, 1000);
    const uint8_t request[] = {kAddress, 2, 0x49, 0xFF};
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        zmq_send(zsock_resolve(socket), request, sizeof request, 0);
        zframe_t* answer = zframe_recv(socket);
        if (answer == nullptr) {
            break;
        }
        samples.push_back(bench::Micros(std::chrono::steady_clock::now() - start));
        zframe_destroy(&answer);
    }
    zsock_destroy(&socket);
    return bench::Summarise(samples);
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

    bench::LinkRoundTrips(direct, kAddress, 200);
    bench::LinkRoundTrips(client, kAddress, 200);
    const bench::Spread directTrip = bench::LinkRoundTrips(direct, kAddress, trips);
    const bench::Spread clientTrip = bench::LinkRoundTrips(client, kAddress, trips);
    BareClientRoundTrips(port, 200);
    const bench::Spread bareTrip = BareClientRoundTrips(port, trips);
    std::printf("round trip, %d requests (0x49 0xFF) over loopback TCP to the simulator\n", trips);
    std::printf("  direct link   median %8.1f us   p99 %8.1f us\n", directTrip.median,
                directTrip.p99);
    std::printf("  shared client median %8.1f us   p99 %8.1f us   (ratio %.2f, goal <= 2)\n",
                clientTrip.median, clientTrip.p99, clientTrip.median / directTrip.median);
    std::printf("  bare ZeroMQ   median %8.1f us   p99 %8.1f us   (ratio %.2f: the server alone)\n",
                bareTrip.median, bareTrip.p99, bareTrip.median / directTrip.median);

    const double idleShared = bench::IdleCpuShare(5.0);
    std::printf("idle CPU, share of one core over 5 s\n");
    std::printf("  direct link only              %6.3f%%\n", idleDirect * 100);
    std::printf(
        "  plus a server with one client %6.3f%%   (server and client add %.3f%%, goal < 0.5%%)\n",
        idleShared * 100, (idleShared - idleDirect) * 100);

    aLink_Destroy(&client);
    aLink_Destroy(&direct);
    simulator.stop();
    return 0;
}
