// Request round trips over a link of the link engine, for the benchmarks:
// the build request (0x49 0xFF) and its answer, timed one by one.
#ifndef BENCH_BENCH_LINK_H
#define BENCH_BENCH_LINK_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/aLink.h"
#include "common/aPacket.h"

namespace bench {

struct Spread {
    double median;
    double p99;
};

// Median and 99th percentile of samples; zeros when there are none.
inline Spread Summarise(std::vector<double> samples) {
    if (samples.empty()) {
        return {0, 0};
    }
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return {samples[n / 2], samples[std::min(n - 1, n * 99 / 100)]};
}

inline double Micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

inline bool IsBuildAnswer(const aPacket* packet, const void*) {
    return packet->dataSize == 6 && packet->data[0] == 0x49;
}

// As the library's own callers put packets: from the stack.
inline void Put(uint32_t id, uint8_t address, size_t length, const uint8_t* data) {
    aPacket packet;
    aPacket_Fill(&packet, address, length, data);
    aLink_PutPacket(id, &packet);
}

// count build requests to the module at address on link id, each awaited
// (1 s at most; the first one unanswered ends the run): the round trips in
// microseconds.
inline std::vector<double> LinkRoundTripSamples(uint32_t id, uint8_t address, int count) {
    std::vector<double> samples;
    const uint8_t request[] = {0x49, 0xFF};
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Put(id, address, sizeof(request), request);
        aPacketRef answer = aLink_AwaitFirst(id, IsBuildAnswer, nullptr, 1000);
        if (answer == nullptr) {
            break;
        }
        samples.push_back(Micros(std::chrono::steady_clock::now() - start));
        aPacket_Destroy(&answer);
    }
    return samples;
}

// As LinkRoundTripSamples, summarised.
inline Spread LinkRoundTrips(uint32_t id, uint8_t address, int count) {
    return Summarise(LinkRoundTripSamples(id, address, count));
}

}  // namespace bench

#endif
