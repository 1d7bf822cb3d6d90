// A module on a serial link (the simulator on a pseudo-terminal, COBS
// frames) through the object layer: UEI gets, sets and full-size byte
// arrays, a damaged frame, and a port that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "api/Module.h"
#include "api/SystemClass.h"
#include "common/aLink.h"
#include "support/link_fixture.h"
#include "unit/api_support.h"

using namespace apitest;
using namespace std::chrono_literals;
using Vexmoran::Quillarex::SystemClass;

namespace {

constexpr uint32_t kSerial = 0x0000002A;

struct SerialModule {
    std::unique_ptr<modsim::Simulator> sim;
    Module module{0, 0};
    SystemClass system;
    explicit SerialModule(const std::vector<std::string>& faults = {}) {
        sim = startSimWithFaults("serial=0000002A,address=8,model=13,transport=pty", faults);
        EXPECT_EQ(module.setConfig(directOnly()), aErrNone);
        EXPECT_EQ(module.connectFromSpec(serialSpec(kSerial, sim->path(kSerial))), aErrNone);
        system.init(&module, 0);
    }
    uint32_t linkId() {
        // The link-engine entry is shared by serial number: one more use of it.
        uint32_t id = aLink_CreateSerial(kSerial, sim->path(kSerial).c_str(), 115200);
        const uint32_t found = id;
        aLink_Destroy(&id);
        return found;
    }
};

TEST(apiSerial, GetsSetsAndFullByteArrays) {
    SerialModule s;
    EXPECT_EQ(s.module.getModuleAddress(), 8);
    uint32_t serial = 0;
    ASSERT_EQ(s.system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);
    uint8_t model = 0;
    ASSERT_EQ(s.system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 13);
    ASSERT_EQ(s.system.setLED(1), aErrNone);
    uint8_t led = 0;
    ASSERT_EQ(s.system.getLED(&led), aErrNone);
    EXPECT_EQ(led, 1);
    // Names of 24 bytes and more travel in full 28-byte packets both ways.
    for (size_t n : {size_t(5), size_t(24), size_t(50)}) {
        SCOPED_TRACE(n);
        std::string name;
        for (size_t i = 0; i < n; ++i)
            name.push_back(static_cast<char>('a' + i % 26));
        ASSERT_EQ(s.system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()),
                  aErrNone);
        uint8_t buffer[64];
        size_t count = 0;
        ASSERT_EQ(s.system.getName(buffer, sizeof buffer, &count), aErrNone);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), name);
    }
}

// A damaged frame costs the answer it carried: that request times out, the
// link stays up and the next request is answered.
TEST(apiSerial, DamagedFrameCostsOneAnswer) {
    // The first answers: the address query, then the serial number.
    SerialModule s({"corrupt@2"});
    uint32_t serial = 0;
    EXPECT_EQ(s.system.getSerialNumber(&serial), aErrTimeout);
    EXPECT_TRUE(s.module.isConnected());
    ASSERT_EQ(s.system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(aLink_GetDroppedFrames(s.linkId()), 1u);
    EXPECT_EQ(s.module.getLink()->getStreamFailures(), 0u);
}

// When the port goes away (the far end closes), the link says so within a
// second and a caller waiting for an answer is released.
TEST(apiSerial, PortThatGoesAwayIsNoticed) {
    SerialModule s({"ignore:any@*"});
    std::thread waiter([&] {
        uint32_t serial = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(s.system.getSerialNumber(&serial), aErrNone);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    });
    std::this_thread::sleep_for(100ms);
    const auto gone = std::chrono::steady_clock::now();
    s.sim.reset();  // closes the pseudo-terminal's master side
    EXPECT_TRUE(qxtest::WaitUntil([&] { return !s.module.isConnected(); }, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 1s);
    waiter.join();
    EXPECT_GE(s.module.getLink()->getStreamFailures(), 1u);
}

TEST(apiSerial, UnknownRateOrPortIsRefused) {
    auto sim = startSim({"serial=0000002A,transport=pty"});
    Module module(0, 0);
    ASSERT_EQ(module.setConfig(directOnly()), aErrNone);
    EXPECT_EQ(module.connectFromSpec(serialSpec(kSerial, sim->path(kSerial), 12345)), aErrConnection);
    EXPECT_EQ(module.connectFromSpec(serialSpec(kSerial, "/dev/nonexistent-port")),
              aErrConnection);
}

}  // namespace
