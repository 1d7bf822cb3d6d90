// LPC recovery programming through the serial ISP client against the
// simulated chip paced at the line's rate, in one run: unlock, prepare and
// erase sectors 0 to 29, echo off, then per 4096-byte piece a write to RAM,
// a prepare, a copy and a compare, and echo on. It reports the elapsed time
// beside the wire time of the bytes the host sends (bytes x 10 / baud) and
// their ratio; it never fails on a time.
//
//   lpc_recovery_bench [KiB at 115200 and 230400] [KiB at 9600]
//
// The defaults are 512 KiB (the whole flash) at the two fast rates and
// 32 KiB at 9600, where 512 KiB would take about thirteen minutes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/recovery/NXPSerial.h"
#include "lpcsim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bytes the host sent: the simulator's wire file holds them.
long FileSize(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return 0;
    }
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
}

// Compares a piece copied to flash with the RAM buffer. While the boot
// loader runs, the first 64 bytes at address 0 show the boot ROM, so the
// comparison starts after them.
bool Verify(NXPSerialClass& client, unsigned address, unsigned n) {
    const unsigned skip = address < 64 ? 64 - address : 0;
    return skip >= n ||
           client.Compare(address + skip, NXPSerialClass::WRITE_ADDRESS + skip, n - skip) == aErrNone;
}

bool Run(unsigned baud, unsigned kib) {
    char dir[] = "/tmp/lpcbench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return false;
    }
    const std::string wire = std::string(dir) + "/wire";
    lpcsim::Options options;
    options.pace = lpcsim::Options::kPaceTerminal;
    options.wireFile = wire;
    lpcsim::Simulator sim(options);
    sim.Start();

    NXPSerialClass client;
    std::vector<unsigned char> image(kib * 1024);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<unsigned char>(i * 13 + (i >> 8));
    }
    if (client.Connect(sim.path().c_str(), baud) != aErrNone || client.Sync() != aErrNone) {
        std::fprintf(stderr, "cannot reach the simulated chip\n");
        return false;
    }
    const long before = FileSize(wire.c_str());
    const auto start = Clock::now();
    bool ok = client.Unlock() == aErrNone && client.Prepare(0, 29) == aErrNone &&
              client.Erase(0, 29) == aErrNone;
    client.SetEcho(false);
    const unsigned ram = NXPSerialClass::WRITE_ADDRESS;
    for (unsigned address = 0; ok && address < image.size(); address += 4096) {
        const unsigned n = std::min<unsigned>(4096, static_cast<unsigned>(image.size()) - address);
        ok = client.Write(ram, n, image.data() + address) == aErrNone &&
             client.Prepare(NXPSerialClass::SectorFromAddress(address),
                            NXPSerialClass::SectorFromAddress(address + n - 1)) == aErrNone &&
             client.CopyToFlash(address, ram, NXPSerialClass::CopyLength(n)) == aErrNone &&
             Verify(client, address, n);
    }
    ok = ok && client.SetEcho(true) == aErrNone;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    client.Disconnect();
    sim.Stop();
    const long sent = FileSize(wire.c_str()) - before;
    const double wireSeconds = static_cast<double>(sent) * 10.0 / baud;
    std::printf("%7u bit/s  %4u KiB  %s  sent %8ld bytes  wire %8.2f s  elapsed %8.2f s  ratio %.3f\n",
                baud, kib, ok ? "ok    " : "FAILED", sent, wireSeconds, elapsed,
                wireSeconds > 0 ? elapsed / wireSeconds : 0.0);
    std::remove(wire.c_str());
    rmdir(dir);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned fastKib = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 512;
    const unsigned slowKib = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 32;
    std::printf("LPC recovery programming against lpcsim paced at the terminal's rate\n");
    bool ok = Run(115200, fastKib);
    ok = Run(230400, fastKib) && ok;
    std::printf("(at 9600 bit/s %u KiB, not the whole flash: 512 KiB take about 13 minutes)\n",
                slowKib);
    ok = Run(9600, slowKib) && ok;
    return ok ? 0 : 1;
}
