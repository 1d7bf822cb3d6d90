// A module played by the test over TCP, for tests that must see exactly what
// reaches a module and in which order: it answers synchronisation requests
// and the model query, echoes every other packet back (so that each answer
// names its request) except byte-array packets that announce more and
// packets whose first data byte is kSilent, and records every packet it
// receives.
#ifndef TESTS_SUPPORT_FAKE_MODULE_H
#define TESTS_SUPPORT_FAKE_MODULE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace qxtest {

class FakeModule {
  public:
    static constexpr uint8_t kSilent = 0x5A;

    FakeModule(uint8_t address, uint8_t model);
    ~FakeModule();
    FakeModule(const FakeModule&) = delete;
    FakeModule& operator=(const FakeModule&) = delete;

    uint16_t port() const { return listener_.port(); }

    // Every packet received so far, in wire form, synchronisation requests
    // left out.
    std::vector<std::vector<uint8_t>> received();

    // Sends bytes (packets in wire form) to the host as they are.
    bool Send(const std::vector<uint8_t>& bytes);

  private:
    void Run();

    uint8_t address_;
    uint8_t model_;
    LoopbackListener listener_;
    std::atomic<bool> running_{true};
    std::atomic<int> connection_{-1};
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> received_;
    std::thread thread_;
};

}  // namespace qxtest

#endif
