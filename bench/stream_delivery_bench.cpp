// Stream subscriptions against an in-process simulated module over loopback
// TCP:
//   1. delivery: samples a second that reach a fast callback beside those
//      the module sent in the same time, and how many were dropped, for
//      module rates from 5,000 to 80,000 samples a second (the simulator
//      runs in this process and on the same cores, so at the high rates it
//      is the limit: the ratio delivered/sent tells whether the library
//      kept up);
//   2. idle cost: a subscribed link with no samples arriving, over 2 s: the
//      callback worker's wake-ups (its voluntary context switches) and CPU
//      time, beside the process's CPU time. A worker that polled every
//      millisecond would show about 2,000 wake-ups here.
// It prints figures only; it never fails on a time.
//
//   stream_delivery_bench [seconds per rate]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include "api/Module.h"
#include "bench_module.h"
#include "modsim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using Vexmoran::Quillarex::Link;
using Vexmoran::Quillarex::Module;

constexpr uint32_t kSerial = 0x0000BE7C;
constexpr uint8_t kAddress = 2;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kUptime = 22;

std::unique_ptr<modsim::Simulator> StartModule(const std::string& extra) {
    modsim::SimConfig config;
    config.modules.push_back(
        modsim::parseModuleSpec("serial=0000BE7C,address=2," + extra, false));
    auto sim = std::make_unique<modsim::Simulator>(config);
    sim->open();
    sim->start();
    return sim;
}

uint8_t Count(const aPacket*, void* reference) {
    static_cast<std::atomic<uint64_t>*>(reference)->fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The callback worker's thread in /proc (named qx-stream-cb), or "".
std::string WorkerTask() {
    DIR* dir = opendir("/proc/self/task");
    std::string found;
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "qx-stream-cb")
            found = std::string("/proc/self/task/") + entry->d_name;
    }
    if (dir)
        closedir(dir);
    return found;
}

long VoluntarySwitches(const std::string& task) {
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(24));
    return -1;
}

// utime + stime of a task, in clock ticks.
long TaskTicks(const std::string& task) {
    std::ifstream stat(task + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // After the name: state (field 3) ... utime (field 14), stime (field 15).
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::stol(field);
        if (n == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Samples the simulated module has sent so far.
int64_t Sent(modsim::Simulator& sim) {
    auto state = sim.state();
    auto& counters = state["modules"]["0000BE7C"]["counters"];
    return counters.contains("stream_samples") ? counters["stream_samples"].get<int64_t>() : 0;
}

void Delivery(double seconds) {
    std::printf("1. delivery to a fast callback (one option, %.1f s per rate)\n", seconds);
    std::printf("   %10s %10s %12s %10s %16s\n", "asked/s", "sent/s", "delivered/s", "dropped",
                "delivered/sent");
    for (int rate : {5000, 10000, 20000, 40000, 80000}) {
        auto sim = StartModule("stream-rate=" + std::to_string(rate));
        Module module(0, 0);
        if (bench::ConnectToSimulated(module, *sim, kSerial) != aErrNone) {
            std::printf("   cannot connect\n");
            return;
        }
        Link* link = module.getLink();
        std::atomic<uint64_t> delivered{0};
        if (link->registerStreamCallback(kAddress, kSystem, kUptime, 0, true, Count, &delivered) !=
            aErrNone) {
            std::printf("   cannot subscribe\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
        const uint64_t before = delivered.load();
        const int64_t sentBefore = Sent(*sim);
        const uint64_t droppedBefore = link->getStreamSamplesDropped();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const double perSecond = (delivered.load() - before) / elapsed;
        const double sent = (Sent(*sim) - sentBefore) / elapsed;
        const uint64_t dropped = link->getStreamSamplesDropped() - droppedBefore;
        link->registerStreamCallback(kAddress, kSystem, kUptime, 0, false, nullptr, nullptr);
        std::printf("   %10d %10.0f %12.0f %10llu %16.3f\n", rate, sent, perSecond,
                    static_cast<unsigned long long>(dropped), sent > 0 ? perSecond / sent : 0.0);
    }
}

void Idle() {
    std::printf("2. a subscribed link with nothing arriving, 2 s\n");
    auto sim = StartModule("stream-period=600000");
    Module module(0, 0);
    if (bench::ConnectToSimulated(module, *sim, kSerial) != aErrNone) {
        std::printf("   cannot connect\n");
        return;
    }
    std::atomic<uint64_t> delivered{0};
    Link* link = module.getLink();
    if (link->registerStreamCallback(kAddress, kSystem, kUptime, 0, true, Count, &delivered) !=
        aErrNone) {
        std::printf("   cannot subscribe\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string task = WorkerTask();
    const long switches = VoluntarySwitches(task);
    const long ticks = TaskTicks(task);
    const double cpu = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long switchesAfter = VoluntarySwitches(task);
    const long ticksAfter = TaskTicks(task);
    const double cpuAfter = ProcessCpuSeconds();
    std::printf("   worker wake-ups: %ld (a 1 ms poll: about 2000)\n", switchesAfter - switches);
    std::printf("   worker CPU: %.3f s; whole process (simulator included): %.3f s = %.2f%% of a core\n",
                (ticksAfter - ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)), cpuAfter - cpu,
                (cpuAfter - cpu) / 2.0 * 100.0);
    link->registerStreamCallback(kAddress, kSystem, kUptime, 0, false, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    Delivery(seconds > 0 ? seconds : 2.0);
    Idle();
    return 0;
}
