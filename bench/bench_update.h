// What the update benchmarks share: a display that shows nothing, firmware
// blocks of random bytes, the loader phase, and a direct connection (no sharing, no fallback)
// to a simulated module on a loopback TCP port.
#ifndef BENCH_BENCH_UPDATE_H
#define BENCH_BENCH_UPDATE_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "api/Module.h"
#include "app/UpdaterDisplayInterface.h"
#include "app/UpdaterEntity.h"

namespace bench {

class QuietDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// A block as BIRD files carry it: the load address (big-endian), then
// `payload` random bytes from `seed`.
inline std::vector<unsigned char> Block(uint32_t address, size_t payload, unsigned seed) {
    std::vector<unsigned char> block = {uint8_t(address >> 24), uint8_t(address >> 16),
                                        uint8_t(address >> 8), uint8_t(address)};
    srand(seed);
    for (size_t i = 0; i < payload; ++i) {
        block.push_back(static_cast<unsigned char>(rand()));
    }
    return block;
}

inline aErr ConnectOverLoopback(Vexmoran::Quillarex::Module& module, uint32_t serial,
                                uint16_t port) {
    Vexmoran::Quillarex::NimbusConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = serial;
    inet_pton(AF_INET, "127.0.0.1", &spec.t.ip.ip_address);
    spec.t.ip.ip_port = port;
    return module.connectFromSpec(spec);
}

// The loader phase of an update on `module`: INIT, PREPARE, the loader
// block, LOAD. True when every step succeeded.
inline bool SendLoader(Vexmoran::Quillarex::Module& module,
                       const std::vector<unsigned char>& block) {
    UpdaterEntity loader;
    loader.init(&module, 0, true, false);
    unsigned short blockSize = 0;
    return loader.LoaderInit() == aErrNone &&
           loader.TransferPrepare(block.data(), unsigned(block.size()), 0, blockSize) == aErrNone &&
           loader.LoaderTransfer(block.data(), unsigned(block.size())) == aErrNone &&
           loader.LoaderStart() == aErrNone;
}

}  // namespace bench

#endif
