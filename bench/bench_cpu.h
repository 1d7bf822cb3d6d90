// CPU time of the benchmark process, for the idle figures.
#ifndef BENCH_BENCH_CPU_H
#define BENCH_BENCH_CPU_H

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

namespace bench {

inline double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time the whole process uses over seconds of sleep on this thread, as a
// share of one core.
inline double IdleCpuShare(double seconds) {
    const double before = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (ProcessCpuSeconds() - before) / wall;
}

}  // namespace bench

#endif
