// A Module connected directly (no sharing, no fallback) to a module of the
// in-process simulator over loopback TCP, for the benchmarks.
#ifndef BENCH_BENCH_MODULE_H
#define BENCH_BENCH_MODULE_H

#include <cstdint>

#include "api/Module.h"
#include "bench_update.h"
#include "modsim/simulator.h"

namespace bench {

inline aErr ConnectToSimulated(Vexmoran::Quillarex::Module& module, modsim::Simulator& sim,
                               uint32_t serial) {
    return ConnectOverLoopback(module, serial, sim.tcpPort(serial));
}

}  // namespace bench

#endif
