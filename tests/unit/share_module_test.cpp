// Modules shared through the object layer, in a network namespace of the
// test's own: one Module shares a simulated module, others reach it as
// clients found by discovery, and stream subscriptions of one client reach
// that client only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "api/Module.h"
#include "api/SystemClass.h"
#include "support/link_fixture.h"
#include "support/private_network.h"
#include "unit/api_support.h"

using namespace apitest;
using namespace std::chrono_literals;
using Vexmoran::Quillarex::Module;
using Vexmoran::Quillarex::NimbusConfig;
using Vexmoran::Quillarex::SystemClass;

namespace {

// Initialized once before any test runs; the test checks it and skips rather than use the host's
// own network.
const bool kPrivate = qxtest::EnterPrivateNetwork();

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kOption = 22;

// Filled by the option callback; lock guards options, and count is atomic so WaitUntil can poll it
// without the lock.
struct Seen {
    std::mutex lock;
    std::set<uint8_t> options;
    std::atomic<int> count{0};
    // reference is the Seen given at registration; data[1] is kept so the test can check that
    // every packet carried kOption.
    static uint8_t Record(const aPacket* packet, void* reference) {
        Seen* seen = static_cast<Seen*>(reference);
        std::lock_guard<std::mutex> g(seen->lock);
        seen->options.insert(packet->data[1]);
        seen->count++;
        return 0;
    }
};

// Binds a SystemClass to the module at index 0; on a failed call EXPECT_EQ records it and 0 comes
// back, so the caller's serial check fails too.
uint32_t SerialOf(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    return serial;
}

TEST(shareModule, ClientsFindTheSharedModuleAndOnlySubscribersGetItsStream) {
    if (!kPrivate) {
        GTEST_SKIP() << "needs root for a network namespace of its own";
    }
    auto sim = startSim({"serial=40F5849A,address=6,model=17,heartbeat=50,stream-period=10"});

    // The sharing config goes in before the connect; reading it back afterwards gives the port
    // that discovered clients must link to.
    Module owner(0, 0);
    NimbusConfig sharing;
    sharing.fallback = false;
    ASSERT_EQ(owner.setConfig(sharing), aErrNone);
    ASSERT_EQ(owner.connectFromSpec(tcpSpec(kSerial, sim->tcpPort(kSerial))), aErrNone);
    EXPECT_EQ(owner.getModuleAddress(), 6);
    NimbusConfig shared;
    ASSERT_EQ(owner.getConfig(&shared), aErrNone);
    EXPECT_NE(shared.port, 0);

    Module subscriber(0, 0);
    Module bystander(0, 0);
    ASSERT_EQ(subscriber.connect(NIMBUS, kSerial), aErrNone);
    ASSERT_EQ(bystander.connect(NIMBUS, kSerial), aErrNone);
    linkSpec spec{};
    ASSERT_EQ(subscriber.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, NIMBUS_TCPIP);
    EXPECT_EQ(spec.model, 17u);
    // The discovered link points at the owner's sharing port, not at the simulator's own TCP port.
    EXPECT_EQ(spec.t.ip.ip_port, shared.port);
    EXPECT_EQ(subscriber.getModuleAddress(), 6);

    Seen seen;
    SystemClass system;
    system.init(&subscriber, 0);
    ASSERT_EQ(system.registerOptionCallback(kOption, true, Seen::Record, &seen), aErrNone);
    // At least ten callbacks within 3 s show that the simulator's stream reaches the subscriber
    // through the shared link.
    ASSERT_TRUE(qxtest::WaitUntil([&] { return seen.count >= 10; }, 3s));
    {
        std::lock_guard<std::mutex> g(seen.lock);
        EXPECT_EQ(seen.options, (std::set<uint8_t>{kOption}));
    }
    // Everyone's requests are answered meanwhile, the owner's included.
    for (Module* module : {&owner, &subscriber, &bystander}) {
        EXPECT_EQ(SerialOf(*module), kSerial);
    }
    // No sample reaches the client that did not subscribe.
    const uint8_t sample[2] = {kSystem, kOption};
    uint8_t length = sizeof sample;
    uint8_t data[aPACKET_MAX_DATA];
    EXPECT_EQ(bystander.getLink()->receivePacket(6, sample, &length, data), aErrTimeout);
    // Unregistering with false and null clears the callback before seen, which it points at, is
    // destroyed.
    ASSERT_EQ(system.registerOptionCallback(kOption, false, nullptr, nullptr), aErrNone);
}

}  // namespace
