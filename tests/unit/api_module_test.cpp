// Module and Link against simulated modules over TCP on 127.0.0.1: connecting
// by specification, learning the module address, sharing one link between a
// router and the modules behind it, raw packets and module information.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "api/Entity.h"
#include "api/Module.h"
#include "api/SystemClass.h"
#include "common/aLink.h"
#include "unit/api_support.h"

using namespace apitest;
using Vexmoran::Quillarex::Link;
using Vexmoran::Quillarex::SystemClass;

namespace {

// Serial 40F5849A at address 6 with build 4711; 4711 is 0x1267, which is why the packet log below
// shows the bytes 0x12 0x67.
constexpr const char* kBench = "serial=40F5849A,model=17,address=6,version=2.14.7,build=4711";

TEST(apiModule, ConnectsBySpecificationAndLearnsItsAddress) {
    auto sim = startSim({kBench});
    Module module(0, 0);
    ASSERT_EQ(module.setConfig(directOnly()), aErrNone);
    linkSpec none{};
    // Before any connection no specification is stored, so there is nothing to return.
    EXPECT_EQ(module.getLinkSpecifier(&none), aErrNotFound);

    const linkSpec spec = tcpSpec(0x40F5849A, sim->tcpPort(0x40F5849A));
    ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
    EXPECT_TRUE(module.isConnected());
    // Status values as the link reports them: 2 while connected, and 8 after the disconnect below.
    EXPECT_EQ(module.getStatus(), 2u);
    EXPECT_EQ(module.getModuleAddress(), 6);
    linkSpec stored{};
    ASSERT_EQ(module.getLinkSpecifier(&stored), aErrNone);
    // The stored specification matches the one given, byte for byte.
    EXPECT_EQ(memcmp(&stored, &spec, sizeof spec), 0);

    // Connected: the specification and the configuration stay as they are.
    EXPECT_EQ(module.connectFromSpec(spec), aErrBusy);
    EXPECT_EQ(module.getLink()->connect(), aErrConnection);
    EXPECT_EQ(module.setConfig(directOnly()), aErrMode);
    EXPECT_EQ(module.getLink()->setLinkSpecifier(spec), aErrBusy);

    // After a disconnect the stored specification connects again.
    EXPECT_EQ(module.disconnect(), aErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), 8u);
    // Resetting the address to 0 shows that the reconnect learns 6 again rather than keeping it.
    module.setModuleAddress(0);
    ASSERT_EQ(module.reconnect(), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 6);
    // Each connect opened its own TCP connection: one for the first connect and one for the
    // reconnect.
    EXPECT_EQ(counter(*sim, "40F5849A", "connections"), 2);
}

TEST(apiModule, RefusedSpecificationsAndParameters) {
    Module module(2, 0);
    ASSERT_EQ(module.setConfig(directOnly()), aErrNone);
    EXPECT_EQ(module.connect(USB, 0), aErrParam);
    NimbusConfig config;
    EXPECT_EQ(module.getConfig(nullptr), aErrParam);
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    // directOnly leaves this configuration disabled, which is why the NIMBUS cases below fail with
    // aErrConfiguration.
    EXPECT_FALSE(config.enabled);

    struct Case {
        linkType type;
        aErr expected;
    } cases[] = {{INVALID, aErrMode},
                 {static_cast<linkType>(9), aErrMode},
                 {NIMBUS, aErrConfiguration},
                 {NIMBUS_USB, aErrConfiguration}};
    for (const Case& c : cases) {
        linkSpec spec{};
        spec.type = c.type;
        EXPECT_EQ(module.connectFromSpec(spec), c.expected) << c.type;
        EXPECT_FALSE(module.isConnected());
    }
    // Nothing listens: the link cannot be made.
    linkSpec closed = tcpSpec(1, 1);
    EXPECT_EQ(module.connectFromSpec(closed), aErrConnection);
    EXPECT_FALSE(module.isConnected());
    linkSpec kept{};
    ASSERT_EQ(module.getLinkSpecifier(&kept), aErrNone);
    EXPECT_EQ(kept.serial_num, 1u);
}

// A module that never answers the address query: four attempts, then
// aErrNotReady while the link itself stays up.
TEST(apiModule, SilentModuleGivesNotReadyWithTheLinkUp) {
    ScriptedPeer silent(0);
    Module module(8, 0);
    ASSERT_EQ(module.setConfig(directOnly()), aErrNone);
    EXPECT_EQ(module.connectFromSpec(tcpSpec(5, silent.port())), aErrNotReady);
    EXPECT_TRUE(module.isConnected());
    // No answer came, so the address given to the constructor is kept.
    EXPECT_EQ(module.getModuleAddress(), 8);
    uint8_t address = 99;
    EXPECT_EQ(module.getLink()->getModuleAddress(&address), aErrNotReady);
    // On failure the output is set to 0, not left at 99.
    EXPECT_EQ(address, 0);

    // With networking mode off nobody asks.
    Module quiet(8, false, 0);
    ASSERT_EQ(quiet.setConfig(directOnly()), aErrNone);
    EXPECT_EQ(quiet.connectFromSpec(tcpSpec(5, silent.port())), aErrNone);
}

// Two modules connected to one module share one link-engine entry; the
// entry lives until the last of them lets go.
TEST(apiModule, TwoModulesShareOneEntry) {
    auto sim = startSim({kBench});
    const linkSpec spec = tcpSpec(0x40F5849A, sim->tcpPort(0x40F5849A));
    // Held in a unique_ptr so that it can be destroyed partway through the test.
    auto first = std::make_unique<Module>(0, 0);
    Module second(0, 0);
    ASSERT_EQ(first->setConfig(directOnly()), aErrNone);
    ASSERT_EQ(second.setConfig(directOnly()), aErrNone);
    ASSERT_EQ(first->connectFromSpec(spec), aErrNone);
    ASSERT_EQ(second.connectFromSpec(spec), aErrNone);
    // One TCP connection for two modules shows that they share a single entry.
    EXPECT_EQ(counter(*sim, "40F5849A", "connections"), 1);
    first.reset();
    SystemClass system;
    system.init(&second, 0);
    uint32_t serial = 0;
    // The serial number still arrives after first is gone, so the shared entry outlived it.
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
}

TEST(apiModule, ThroughARouterModule) {
    // A router with serial F00 at address 4, and behind it a module with serial A06 at I2C address
    // 6.
    auto sim = startSim({"serial=00000F00,model=27,address=4"},
                        {"serial=00000A06,i2c=6,model=13,build=66"});
    Module router(0, 0);
    ASSERT_EQ(router.setConfig(directOnly()), aErrNone);
    ASSERT_EQ(router.connectFromSpec(tcpSpec(0x0F00, sim->tcpPort(0x0F00))), aErrNone);
    EXPECT_EQ(router.getModuleAddress(), 4);

    Module sub(6, false, 0);
    Module unlinked(8, false, 0);
    EXPECT_EQ(unlinked.connectThroughLinkModule(&sub), aErrNotFound);  // sub has no specification
    ASSERT_EQ(sub.connectThroughLinkModule(&router), aErrNone);
    EXPECT_TRUE(sub.isConnected());
    EXPECT_EQ(sub.getModuleAddress(), 6);
    EXPECT_EQ(sub.connectThroughLinkModule(&router), aErrNone);  // already connected
    // Connecting through the router opens no TCP connection of its own.
    EXPECT_EQ(counter(*sim, "00000F00", "connections"), 1);

    SystemClass subSystem, routerSystem;
    subSystem.init(&sub, 0);
    routerSystem.init(&router, 0);
    uint32_t serial = 0;
    ASSERT_EQ(subSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x0A06u);
    uint8_t address = 0;
    ASSERT_EQ(subSystem.getModule(&address), aErrNone);
    EXPECT_EQ(address, 6);
    uint32_t build = 0;
    ASSERT_EQ(sub.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 66u);
    // The router answers with its own serial over the same link; the module address selects which
    // module replies.
    ASSERT_EQ(routerSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x0F00u);

    // The router lets go; the sub-module keeps the shared link.
    EXPECT_EQ(router.disconnect(), aErrNone);
    EXPECT_TRUE(sub.isConnected());
    ASSERT_EQ(subSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x0A06u);
}

TEST(apiModule, RawPacketsAndModuleInformation) {
    auto sim = startSim({kBench});
    Module module(0, 0);
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrConnection);
    // The null check comes first: aErrParam even though there is no connection yet.
    EXPECT_EQ(module.getBuild(nullptr), aErrParam);
    ASSERT_EQ(module.setConfig(directOnly()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(tcpSpec(0x40F5849A, sim->tcpPort(0x40F5849A))), aErrNone);
    Link* link = module.getLink();

    uint8_t data[28] = {};
    // Addresses 3 and 0 are refused with aErrPacket; 28 data bytes are too many, as debug also
    // shows below, where 27 passes.
    EXPECT_EQ(link->sendPacket(3, 0x49, 0, data), aErrPacket);
    EXPECT_EQ(link->sendPacket(0, 0x49, 0, data), aErrPacket);
    EXPECT_EQ(link->sendPacket(6, 0x49, 28, data), aErrParam);
    uint8_t length = 1;
    EXPECT_EQ(link->receivePacket(5, data, &length, data), aErrPacket);

    ASSERT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4711u);

    // hasUEI: the module's answer is the result; flags hold bit 6 or 7.
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x40), aErrNone);
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x80), aErrInvalidOption);  // read-only
    // Index 1 is out of range because class 3 has only one entity, as classQuantity confirms
    // below.
    EXPECT_EQ(module.hasUEI(3, 9, 1, 0x40), aErrIndexRange);
    // The flags must hold exactly one of bits 6 and 7: both (0xC0) or neither (0x01) is aErrParam.
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0xC0), aErrParam);
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x01), aErrParam);

    uint8_t count = 99;
    ASSERT_EQ(module.classQuantity(3, &count), aErrNone);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(module.subClassQuantity(3, 0, &count), aErrNone);
    EXPECT_GT(count, 20);
    uint8_t group = 99;
    ASSERT_EQ(module.entityGroup(3, 0, &group), aErrNone);
    EXPECT_EQ(group, 0);

    const uint8_t echo[] = {1, 2, 3, 0xFE};
    EXPECT_EQ(module.debug(echo, sizeof echo), aErrNone);
    // An empty debug echo is accepted.
    EXPECT_EQ(module.debug(nullptr, 0), aErrNone);
    uint8_t longest[28];
    for (uint8_t i = 0; i < sizeof longest; ++i)
        longest[i] = uint8_t(0xA0 + i);
    EXPECT_EQ(module.debug(longest, 27), aErrNone);
    EXPECT_EQ(module.debug(longest, 28), aErrParam);

    // A raw exchange: the reply is matched on its first bytes.
    const uint8_t ask[] = {0xFF};
    // The raw build query: address 6, command 0x49, data 0xFF; on the wire it is 0x6 0x2 0x49
    // 0xFF, as the log test shows.
    ASSERT_EQ(link->sendPacket(6, 0x49, 1, ask), aErrNone);
    const uint8_t match[] = {0x49, 0xFF};
    length = 2;
    // length goes in as the match length, 2, and comes out as the reply length: 0x49 0xFF 0 0 0x12
    // 0x67 is 6 bytes, so data[5] is 0x67, the low byte of 4711.
    ASSERT_EQ(link->receivePacket(6, match, &length, data), aErrNone);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(data[5], 4711 & 0xFF);
    length = 2;
    // The one reply was consumed by the previous receive, so nothing matches this time.
    EXPECT_EQ(link->receivePacket(6, match, &length, data), aErrTimeout);
}

// Module-information answers the simulator never gives: malformed ones.
TEST(apiModule, MalformedInformationAnswers) {
    ScriptedPeer peer(2, [](const Pkt& p) -> std::vector<Pkt> {
        if (p.data == Bytes{0x49, 0xFF})
            return {{2, {0x49, 0xFF, 1, 2, 3}}};  // one byte short
        if (p.data.size() >= 2 && p.data[0] == 0x49 && p.data[1] == 0x04)
            return {{2, {0x49, 0x04, p.data[2]}}};
        if (p.data.size() >= 2 && p.data[0] == 0x49 && p.data[1] == 0x01)
            return {{2, {0x49, 0x01, 9, 9, 9, 0}}};  // another entity
        if (p.data.size() >= 1 && p.data[0] == 0x17)
            return {{2, {0x17, 1, 2}}};  // echo cut short
        return {};
    });
    Module module(0, 0);
    ASSERT_EQ(module.setConfig(directOnly()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(tcpSpec(7, peer.port())), aErrNone);
    uint32_t build = 0;
    // The build answer carries five data bytes where six are expected.
    EXPECT_EQ(module.getBuild(&build), aErrSize);
    uint8_t count = 5;
    EXPECT_EQ(module.classQuantity(3, &count), aErrUnknown);
    // The count is set to 0 on failure, not left at 5.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(module.hasUEI(3, 1, 0, 0x40), aErrUnknown);
    const uint8_t echo[] = {1, 2, 3};
    // Three bytes were sent but the echo brings back only two of them.
    EXPECT_EQ(module.debug(echo, sizeof echo), aErrIO);
    // The responder returns nothing for this request, so it times out.
    EXPECT_EQ(module.subClassQuantity(3, 0, &count), aErrTimeout);
}

TEST(apiModule, PacketLogWritesItsLines) {
    auto sim = startSim({kBench});
    Module module(0, 0);
    // Refused here; the log is enabled below only after setConfig and connect.
    EXPECT_EQ(module.getLink()->enablePacketLog("/nonexistent"), aErrConfiguration);
    ASSERT_EQ(module.setConfig(directOnly()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(tcpSpec(0x40F5849A, sim->tcpPort(0x40F5849A))), aErrNone);
    // mkstemp makes a unique file, which is closed at once so that the log can open it by name.
    char path[] = "/tmp/qx-packetlog-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(module.enablePacketLog(path), aErrNone);
    uint32_t build = 0;
    ASSERT_EQ(module.getBuild(&build), aErrNone);
    // The logger thread writes within a few milliseconds; wait for both lines.
    std::string text;
    // Up to 200 tries of 10 ms each, about two seconds in all.
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
        // Each log line starts with the packet's length on the wire: the request 0x6 0x2 0x49 0xFF
        // is 4 bytes, and the reply is 2 + 6 = 8.
        if (text.find("8 < 0x6 0x6 0x49 0xFF 0x0 0x0 0x12 0x67") != std::string::npos)
            break;
        usleep(10000);
    }
    EXPECT_EQ(module.disablePacketLog(), aErrNone);
    // rfind from position 0 checks that the log starts with the START line.
    EXPECT_EQ(text.rfind("6 < START", 0), 0u) << text;
    EXPECT_NE(text.find("4 > 0x6 0x2 0x49 0xFF \r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("8 < 0x6 0x6 0x49 0xFF 0x0 0x0 0x12 0x67 \r\n"), std::string::npos) << text;
    unlink(path);
}

}  // namespace
