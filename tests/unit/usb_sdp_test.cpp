// The i.MX serial download client over USB-HID, against the simulated ROM
// downloader (sdpsim) hosted in this process on a umockdev hidraw node that
// hidapi finds and opens; after the jump, the recovery loader as a USB module.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/Module.h"
#include "api/SystemClass.h"
#include "app/recovery/HID_SDPLoader.h"
#include "app/recovery/SDPLoader.h"
#include "sdpsim/hid_sim.h"
#include "unit/api_support.h"
#include "unit/sdp_support.h"
#include "unix/qxusb.h"
#include "usbsim/testbed.h"

using Vexmoran::Quillarex::Module;
using Vexmoran::Quillarex::SystemClass;

namespace {

using Clock = std::chrono::steady_clock;
using sdptest::Bytes;
using sdptest::hex;
using sdptest::pattern;

class HidSdp : public testing::Test {
  protected:
    void SetUp() override {
        Quillarex_libusb_exit();
        bed_ = std::make_unique<usbsim::Testbed>();
    }
    void TearDown() override {
        sdp_.reset();
        sim_.reset();
        Quillarex_libusb_exit();
        bed_.reset();
    }
    // The old testbed goes first: ending one clears the process's pointer to
    // its directory.
    void freshBed() {
        sdp_.reset();
        sim_.reset();
        bed_.reset();
        bed_ = std::make_unique<usbsim::Testbed>();
    }
    void start(sdpsim::Config config = {}) {
        sim_ = std::make_unique<sdpsim::HidSim>(*bed_, config);
    }
    // A client on the ROM downloader's USB identity, opened.
    void open() {
        sdp_ = std::make_unique<SDPLoader>();
        ASSERT_TRUE(sdp_->setLoader(new HID_SDPLoader(0x1FC9, 0x0130)));
        ASSERT_EQ(sdp_->init(), 0) << SDPLoader::initErrorText(sdp_->initError());
    }

    std::unique_ptr<usbsim::Testbed> bed_;
    std::unique_ptr<sdpsim::HidSim> sim_;
    std::unique_ptr<SDPLoader> sdp_;
};

TEST_F(HidSdp, NoDeviceIsNotFound) {
    SDPLoader sdp;
    ASSERT_TRUE(sdp.setLoader(new HID_SDPLoader(0x1FC9, 0x0130)));
    EXPECT_EQ(sdp.init(), 6);
    EXPECT_EQ(sdp.initError(), ENOENT);
    EXPECT_STREQ(SDPLoader::initErrorText(sdp.initError()), "not found");
}

// A 2500-byte file goes as data reports of 1024, 1024 and 452 bytes after
// the status query and the write-file command, and lands where it was sent.
TEST_F(HidSdp, WritesAFileInReportsOfAtMost1024Bytes) {
    start();
    open();
    const Bytes file = pattern(2500);
    ASSERT_EQ(sdp_->writeLoader(file, 0x20000000), 0);

    const auto writes = sim_->device().writes();
    ASSERT_EQ(writes.size(), 5u);
    Bytes status, command;
    SDPLoader::_createStatusPacket(status);
    SDPLoader::_createWriteFilePacket(command, 0x20000000, 2500);
    EXPECT_EQ(writes[0], status);
    EXPECT_EQ(writes[1], command);
    const size_t pieces[] = {1024, 1024, 452};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[2 + i].size(), pieces[i] + 1);
        EXPECT_EQ(writes[2 + i][0], 2);
    }
    const auto state = sim_->engine().state();
    ASSERT_EQ(state["writes"].size(), 1u);
    EXPECT_EQ(state["writes"][0]["address"], "20000000");
    EXPECT_EQ(state["writes"][0]["data"], hex(file));
}

// The downloader's faults and what the client makes of them.
TEST_F(HidSdp, FaultsGiveTheirResults) {
    struct Case {
        const char* name;
        bool silent, badStatus, chatter;
        int expected;
    } cases[] = {
        {"never answers", true, false, false, 2},
        {"wrong completion status", false, true, false, 4},
        {"data during the transfer", false, false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sdpsim::Config config;
        config.silent = c.silent;
        config.badStatus = c.badStatus;
        config.chatter = c.chatter;
        start(config);
        open();
        const auto begin = Clock::now();
        EXPECT_EQ(sdp_->writeLoader(pattern(3000), 0x20000000), c.expected);
        // Five status queries of 100 ms, each with one more empty read.
        EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(2500));
        freshBed();
    }
}

TEST_F(HidSdp, ReadsTheFuseWords) {
    sdpsim::Config config;
    config.fuses = {{0xCAFEF00Du, 0x0BADBEEFu}};
    start(config);
    open();
    unsigned long id = 0;
    ASSERT_EQ(sdp_->getFingerprint(id), 0);
    EXPECT_EQ(id, 0x0BADBEEFCAFEF00Dul);
    EXPECT_EQ(sim_->engine().state()["reads"], nlohmann::json({"401F4410", "401F4420"}));
}

// After the jump the HID device goes away: the client's calls fail at once
// instead of waiting; the recovery loader then enumerates as a module that
// answers its recovery identifiers.
TEST_F(HidSdp, JumpEndsTheDownloaderAndTheLoaderEnumerates) {
    sdpsim::Config config;
    config.loaderSerial = 0x0000C0DE;
    config.loaderIds = {{0xA0, 0xA1, 0xA2, 0xA3}};
    config.loaderDelayMs = 100;
    start(config);
    open();
    ASSERT_EQ(sdp_->writeLoader(pattern(600), 0x20000000), 0);
    sdp_->startLoader(0x20000400);
    EXPECT_EQ(sim_->engine().state()["jump"], "20000400");

    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!sim_->device().gone() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(sim_->device().gone());
    const auto begin = Clock::now();
    EXPECT_EQ(sdp_->writeLoader(pattern(16), 0x20000000), 2);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(300));
    sdp_.reset();

    // Looked for once it is there: a libusb context that is already open
    // may miss the add event (the recovery procedure renews its context
    // every third attempt for that reason).
    while (sim_->engine().state()["loader"].is_null() &&
           Clock::now() < deadline + std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(sim_->engine().state()["loader"].is_null());
    Quillarex_libusb_exit();
    Module module(0, 0);
    ASSERT_EQ(module.setConfig(apitest::directOnly()), aErrNone);
    bool connected = false;
    for (int attempt = 0; attempt < 30 && !connected; ++attempt) {
        connected = module.discoverAndConnect(USB, 0x0000C0DE) == aErrNone;
        if (!connected) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(connected);
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t word = 0;
        ASSERT_EQ(system.getUEI32(39, i, &word), aErrNone);
        EXPECT_EQ(word, 0xA0u + i);
    }
    module.disconnect();
    EXPECT_EQ(sim_->engine().state()["loader"]["present"], true);
}

}  // namespace

int main(int argc, char** argv) {
    usbsim::ReexecUnderPreload(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
