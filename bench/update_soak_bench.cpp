// Soak: many update transfers and many connect/disconnect cycles in one
// process, against the module simulator (tools/modsim, run as a separate
// program on 127.0.0.1), watching what the process holds:
//   1. 100 update transfers (loader, one firmware block as byte arrays, and
//      the reboot, whose link drop ends each one), each on a fresh connection;
//   2. 1000 connect/disconnect cycles, each with one request answered.
// After each phase the open descriptors and threads must be back to their
// count before it, and the resident memory of its last ten rounds within 5%
// of its first ten. It prints the figures, and exits 1 when a check fails or
// a transfer fails (never on a time).
//
//   update_soak_bench [transfers] [cycles] [path to modsim]
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/Module.h"
#include "api/SystemClass.h"
#include "app/UpdaterEntity.h"
#include "bench_update.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Vexmoran::Quillarex::Module;
using Vexmoran::Quillarex::SystemClass;

constexpr uint32_t kSerial = 0x50AC0001;

struct Usage {
    int descriptors = 0;
    int threads = 0;
    long residentKiB = 0;
};

Usage Measure() {
    Usage usage;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++usage.descriptors;
            }
        }
        closedir(dir);
        --usage.descriptors;  // the listing's own
    }
    if (FILE* status = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof(line), status) != nullptr) {
            sscanf(line, "Threads: %d", &usage.threads);
            sscanf(line, "VmRSS: %ld", &usage.residentKiB);
        }
        fclose(status);
    }
    return usage;
}

// The simulator as a child process; its module's TCP port from its start-up
// lines ("module SERIAL tcp 127.0.0.1 PORT", then "ready").
struct Simulator {
    pid_t pid = -1;
    uint16_t port = 0;

    bool Start(const std::string& program) {
        int out[2];
        if (pipe(out) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char serial[64];
        snprintf(serial, sizeof(serial), "serial=%08X,model=17,reboot-ms=20", kSerial);
        std::vector<std::string> args = {program, "--listen", "127.0.0.1", "--module", serial};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            return false;
        }
        FILE* lines = fdopen(out[0], "r");
        char line[256];
        while (fgets(line, sizeof(line), lines) != nullptr && strncmp(line, "ready", 5) != 0) {
            unsigned number = 0;
            if (sscanf(line, "module %*s tcp %*s %u", &number) == 1) {
                port = static_cast<uint16_t>(number);
            }
        }
        fclose(lines);
        return port != 0;
    }

    ~Simulator() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// One update transfer as the update procedure makes it, on its own
// connection: the loader, one firmware block, the reboot.
bool Transfer(uint16_t port, const std::vector<unsigned char>& loaderBlock,
              const std::vector<unsigned char>& firmwareBlock) {
    Module module(2, true, 0);
    if (bench::ConnectOverLoopback(module, kSerial, port) != aErrNone) {
        return false;
    }
    bench::QuietDisplay display;
    unsigned short blockSize = 0;
    if (!bench::SendLoader(module, loaderBlock)) {
        return false;
    }
    UpdaterEntity firmware;
    firmware.init(&module, 0, true, false);
    if (firmware.CheckUEIDataSupport() == aErrNone) {
        firmware.CheckPooledPacketsSupport();
    }
    const bool sent =
        firmware.TransferPrepare(firmwareBlock.data(), unsigned(firmwareBlock.size()), 0,
                                 blockSize) == aErrNone &&
        firmware.FirmwareTransfer(firmwareBlock.data(), unsigned(firmwareBlock.size()), blockSize,
                                  display) == aErrNone &&
        firmware.LoaderReboot(display) == aErrNone;
    module.disconnect();
    return sent;
}

bool Cycle(uint16_t port) {
    Module module(2, true, 0);
    if (bench::ConnectOverLoopback(module, kSerial, port) != aErrNone) {
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    const bool answered = system.getSerialNumber(&serial) == aErrNone && serial == kSerial;
    module.disconnect();
    return answered;
}

long MeanResident(const std::vector<Usage>& rounds, size_t from) {
    long sum = 0;
    for (size_t i = from; i < from + 10; ++i) {
        sum += rounds[i].residentKiB;
    }
    return sum / 10;
}

// Runs `count` rounds of `round`, then reports and checks the usage.
template <typename Round>
bool Phase(const char* name, int count, Round round) {
    const Usage before = Measure();
    std::vector<Usage> rounds;
    const auto start = Clock::now();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        if (!round()) {
            ++failed;
        }
        rounds.push_back(Measure());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = rounds.back();
    const long first = MeanResident(rounds, 0);
    const long last = MeanResident(rounds, rounds.size() - 10);
    const double growth = 100.0 * double(last - first) / double(first);
    std::printf("%s: %d rounds in %.1f s, %d failed\n", name, count, seconds, failed);
    std::printf("  descriptors %d -> %d, threads %d -> %d\n", before.descriptors, after.descriptors,
                before.threads, after.threads);
    std::printf("  resident memory: first ten %ld KiB, last ten %ld KiB (%+.2f%%)\n", first, last,
                growth);
    const bool ok = failed == 0 && after.descriptors == before.descriptors &&
                    after.threads == before.threads && growth <= 5.0 && growth >= -5.0;
    std::printf("  %s\n", ok ? "ok" : "FAILED");
    return ok;
}

std::string DefaultSimulator() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return "modsim";
    }
    self[n] = '\0';
    std::string path(self);
    path = path.substr(0, path.rfind('/'));  // .../bench
    path = path.substr(0, path.rfind('/'));  // the build directory
    return path + "/tools/modsim/modsim";
}

}  // namespace

int main(int argc, char** argv) {
    const int transfers = argc > 1 ? std::atoi(argv[1]) : 100;
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 1000;
    const std::string program = argc > 3 ? argv[3] : DefaultSimulator();
    if (transfers < 10 || cycles < 10) {
        std::fprintf(stderr, "at least 10 transfers and 10 cycles\n");
        return 2;
    }
    Simulator sim;
    if (!sim.Start(program)) {
        std::fprintf(stderr, "could not start %s\n", program.c_str());
        return 1;
    }
    const auto loaderBlock = bench::Block(0x20000000, 2048, 1);
    const auto firmwareBlock = bench::Block(0x8000, 64 * 1024, 2);

    std::printf("module simulator %s on 127.0.0.1:%u\n", program.c_str(), sim.port);
    const bool transfersOk =
        Phase("update transfers (2 KiB loader, 64 KiB firmware, reboot)", transfers,
              [&] { return Transfer(sim.port, loaderBlock, firmwareBlock); });
    const bool cyclesOk = Phase("connect/disconnect cycles (one request each)", cycles,
                                [&] { return Cycle(sim.port); });
    return transfersOk && cyclesOk ? 0 : 1;
}
