// An idle link to a module attached by USB: a simulated device in a umockdev
// testbed (tools/usbsim) with an in-process simulated module behind its bulk
// endpoints, reached through the real libusb.
//   1. wake-ups per second and CPU of the whole process while a connected
//      link sits idle, beside the same span without the link (the testbed's
//      and the simulator's own share);
//   2. how long a sync and a request take after the idle span;
//   3. how long destroying the idle link takes;
//   4. the request round trip over USB (median and 99th percentile).
// It prints figures only; it never fails on a time.
//
//   usb_idle_bench [idle seconds] [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_cpu.h"
#include "bench_link.h"
#include "common/aLink.h"
#include "modsim/config.h"
#include "modsim/simulator.h"
#include "unix/qxusb.h"
#include "usbsim/testbed.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x0000BE7E;
constexpr uint8_t kAddress = 2;

double MillisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    usbsim::ReexecUnderPreload(argc, argv);
    const double idleSeconds = argc > 1 ? std::atof(argv[1]) : 11.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;

    modsim::SimConfig config;
    config.modules.push_back(
        modsim::parseModuleSpec("serial=0000BE7E,address=2,transport=none", false));
    modsim::Simulator simulator(config);
    simulator.open();
    simulator.start();
    usbsim::Testbed bed;
    usbsim::DeviceSpec spec;
    spec.serial = "0000BE7E";
    bed.add(spec).attachPipe(simulator.connectStream(kSerial));

    std::printf("idle USB link (umockdev testbed, %.1f s per span, %d rounds)\n", idleSeconds,
                rounds);
    for (int round = 0; round < rounds; ++round) {
        uint32_t id = aLink_CreateUSB(kSerial);
        if (id == 0 || aLink_Sync(id) != aErrNone) {
            std::fprintf(stderr, "usb_idle_bench: no link to the simulated module\n");
            return 1;
        }
        bench::LinkRoundTrips(id, kAddress, 20);
        usleep(500000);  // the testbed's and simulator's threads finish their work
        const bench::IdleFigures idle = bench::IdleFiguresOver(idleSeconds);
        auto start = Clock::now();
        const aErr synced = aLink_Sync(id);
        const double syncMs = MillisSince(start);
        start = Clock::now();
        const bench::Spread first = bench::LinkRoundTrips(id, kAddress, 1);
        const double requestMs = MillisSince(start);
        const bench::Spread trips = bench::LinkRoundTrips(id, kAddress, 500);
        // Idle again before the destroy, so that it meets a sleeping reader;
        // a different spell each round, so that no round lines up with a
        // reader's time-out.
        usleep(static_cast<useconds_t>(250000 + 300000 * round));
        start = Clock::now();
        aLink_Destroy(&id);
        const double destroyMs = MillisSince(start);
        std::printf(
            "  round %d: %.1f wake-ups/s, %.3f%% of a core with the link;"
            " then sync %.1f ms (%s), first request %.1f ms%s, destroy %.1f ms;"
            " round trip median %.1f us, p99 %.1f us\n",
            round + 1, idle.wakeupsPerSec, 100.0 * idle.cpuShare, syncMs,
            synced == aErrNone ? "ok" : "failed", requestMs,
            first.median > 0 ? "" : " (unanswered)", destroyMs, trips.median, trips.p99);
    }
    Quillarex_libusb_exit();
    const bench::IdleFigures without = bench::IdleFiguresOver(idleSeconds);
    std::printf("  without the link: %.1f wake-ups/s, %.3f%% of a core (testbed and simulator)\n",
                without.wakeupsPerSec, 100.0 * without.cpuShare);
    simulator.stop();
    return 0;
}
