// A Module connected directly (no sharing, no fallback) to a module of the
// in-process simulator over loopback TCP, for the benchmarks.
#ifndef BENCH_BENCH_MODULE_H
#define BENCH_BENCH_MODULE_H

#include <arpa/inet.h>

#include <cstdint>

#include "api/Module.h"
#include "modsim/simulator.h"

namespace bench {

inline aErr ConnectToSimulated(Vexmoran::Quillarex::Module& module, modsim::Simulator& sim,
                               uint32_t serial) {
    Vexmoran::Quillarex::NimbusConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = serial;
    inet_pton(AF_INET, "127.0.0.1", &spec.t.ip.ip_address);
    spec.t.ip.ip_port = sim.tcpPort(serial);
    return module.connectFromSpec(spec);
}

}  // namespace bench

#endif
