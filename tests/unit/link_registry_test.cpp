// The link registry: shared, counted entries, identifiers that are never
// reused, creation that fails cleanly, unknown identifiers, and the packet
// log of a link.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aPacket.h"
#include "common/aPacketLog.h"
#include "support/fake_stream.h"
#include "support/link_fixture.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Upper bound for every wait on the simulator or a scripted stream, so a test fails instead of
// hanging.
constexpr auto kPatience = 10s;
// Must match the hexadecimal serial written into the simulator's configuration strings below
// ("serial=40F5849A").
constexpr uint32_t kSerial = 0x40F5849A;

// Filter that accepts every packet; passed to the filter-taking calls in UnknownIdentifiers, which
// must fail on the identifier whatever the filter.
bool Any(const aPacket*, const void*) {
    return true;
}

// Creates a link over a fresh scripted stream and returns its identifier, or 0 if creation fails.
uint32_t FakeLink() {
    return aLink_Create(qxtest::FakeStream::Make()->CreateStream());
}

TEST(linkRegistry, FirstLinkOfAProcessIsOne) {
    // The threadsafe style re-runs the test binary for the death test, so the child starts with an
    // empty registry and its first identifier is 1 whatever other tests created; _exit reports the
    // result without running the child's exit handlers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            uint32_t id = FakeLink();
            const bool first = id == 1;
            aLink_Destroy(&id);
            _exit(first ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(linkRegistry, TwoCreationsShareOneLinkUntilTheLastDestroy) {
    auto simulator = qxtest::StartSimulator({"serial=40F5849A,build=9"});
    const uint16_t port = simulator->tcpPort(kSerial);
    uint32_t first = aLink_CreateTCPIP(kSerial, qxtest::LoopbackAddress(), port);
    ASSERT_NE(first, 0u);
    uint32_t second = aLink_CreateTCPIP(kSerial, qxtest::LoopbackAddress(), port);
    EXPECT_EQ(second, first);
    const uint32_t id = first;
    // Exactly one connection at the simulator shows the second creation reused the first link
    // instead of opening another socket.
    EXPECT_TRUE(qxtest::WaitUntil(
        [&] { return qxtest::Counter(*simulator, kSerial, "connections") == 1; }, kPatience));

    // Destroy zeroes the caller's variable but only drops one use: the link keeps running and
    // still synchronises for the other holder.
    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(aLink_GetStatus(id), uint32_t(aLINK_STATUS_RUNNING));
    EXPECT_EQ(aLink_Sync(id), aErrNone);

    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    // After the last use is gone the identifier is unknown, and an unknown identifier reports
    // NO_STREAM.
    EXPECT_EQ(aLink_GetStatus(id), uint32_t(aLINK_STATUS_NO_STREAM));
    EXPECT_EQ(aLink_Destroy(&second), aErrParam);  // second is 0 now

    // A new creation for the same module gets a fresh, larger identifier; the simulator then sees
    // route forcing switched on a second time, by the new connection.
    uint32_t again = aLink_CreateTCPIP(kSerial, qxtest::LoopbackAddress(), port);
    EXPECT_GT(again, id);
    EXPECT_TRUE(qxtest::WaitUntil(
        [&] { return qxtest::Counter(*simulator, kSerial, "route_forcing_on") == 2; }, kPatience));
    aLink_Destroy(&again);
}

// Creations from several threads at once still make one link per module.
TEST(linkRegistry, ConcurrentCreationsForOneModuleShareOneLink) {
    auto simulator = qxtest::StartSimulator({"serial=40F5849A"});
    const uint16_t port = simulator->tcpPort(kSerial);
    std::vector<std::future<uint32_t>> creations;
    for (int i = 0; i < 4; ++i) {
        // std::launch::async puts each creation on its own thread, so the four race inside the
        // registry.
        creations.push_back(std::async(std::launch::async, [port] {
            return aLink_CreateTCPIP(kSerial, qxtest::LoopbackAddress(), port);
        }));
    }
    std::vector<uint32_t> ids;
    for (auto& creation : creations) {
        ids.push_back(creation.get());
    }
    ASSERT_NE(ids[0], 0u);
    for (uint32_t id : ids) {
        EXPECT_EQ(id, ids[0]);
    }
    const uint32_t id = ids[0];
    // Destroys all but the last of the four uses, checking after each that the link still runs.
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
        EXPECT_EQ(aLink_Destroy(&ids[i]), aErrNone);
        EXPECT_EQ(aLink_GetStatus(id), uint32_t(aLINK_STATUS_RUNNING));
    }
    EXPECT_EQ(aLink_Destroy(&ids.back()), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), uint32_t(aLINK_STATUS_NO_STREAM));
    // The simulator counts a connection when its loop takes it up, which may
    // come after the link is running (the kernel completes the connection),
    // and even after it is gone: wait for the first, then give any others
    // the same time to show.
    using namespace std::chrono_literals;
    const auto connections = [&] { return qxtest::Counter(*simulator, kSerial, "connections"); };
    EXPECT_TRUE(qxtest::WaitUntil([&] { return connections() >= 1; }, 5s));
    // Gives a late second connection time to be counted before requiring exactly one.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(connections(), 1);
}

TEST(linkRegistry, IdentifiersAreNeverReused) {
    // Identifiers strictly increase; destroying the newest, c, still does not let d take its
    // value.
    uint32_t a = FakeLink();
    uint32_t b = FakeLink();
    uint32_t c = FakeLink();
    ASSERT_NE(a, 0u);
    EXPECT_GT(b, a);
    EXPECT_GT(c, b);
    const uint32_t old = c;
    aLink_Destroy(&b);
    aLink_Destroy(&c);
    uint32_t d = FakeLink();
    EXPECT_GT(d, old);
    // A creation that fails uses up its identifier too.
    EXPECT_EQ(aLink_CreateSerial(1, "/nonexistent/port", 115200), 0u);
    uint32_t e = FakeLink();
    EXPECT_GT(e, d + 1);
    // The identifier consumed by the failed creation reads as unknown.
    EXPECT_EQ(aLink_GetStatus(d + 1), uint32_t(aLINK_STATUS_NO_STREAM));
    aLink_Destroy(&a);
    aLink_Destroy(&d);
    aLink_Destroy(&e);
}

TEST(linkRegistry, CreationsThatCannotWorkReturnZero) {
    // No USB module is ever found here.
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);
    // A rate the port does not offer, a port that does not exist.
    EXPECT_EQ(aLink_CreateSerial(1, "/dev/null", 12345), 0u);
    EXPECT_EQ(aLink_CreateSerial(1, "/nonexistent/port", 9600), 0u);
    // A null port path is refused like a missing one, returning 0 rather than crashing.
    EXPECT_EQ(aLink_CreateSerial(1, nullptr, 9600), 0u);
    // Nothing listens at this port.
    EXPECT_EQ(aLink_CreateTCPIP(kSerial, qxtest::LoopbackAddress(), qxtest::UnusedLoopbackPort()),
              0u);
    EXPECT_EQ(aLink_Create(nullptr), 0u);

    // Only a USB, TCP/IP or serial link can be shared.
    uint32_t id = FakeLink();
    ASSERT_NE(id, 0u);
    uint16_t port = 0;
    uint32_t networkInterface = 0;
    // A link over a scripted stream cannot be shared; the same holds for a null port pointer and
    // for identifier 0.
    EXPECT_EQ(aLink_CreateServer(id, &port, &networkInterface, true), 0u);
    EXPECT_EQ(aLink_CreateServer(id, nullptr, &networkInterface, true), 0u);
    EXPECT_EQ(aLink_CreateServer(0, &port, &networkInterface, true), 0u);
    // The refused server attempts leave the link itself untouched.
    EXPECT_EQ(aLink_GetStatus(id), uint32_t(aLINK_STATUS_RUNNING));
    aLink_Destroy(&id);
}

TEST(linkRegistry, ClientCreationWithAnIdentifierCountsOneMoreUse) {
    uint32_t id = FakeLink();
    ASSERT_NE(id, 0u);
    // With the first two arguments 0 and an existing identifier, creation returns that identifier
    // and counts one more use, so the link outlives this holder's Destroy.
    uint32_t user = aLink_CreateClient(0, 0, id);
    EXPECT_EQ(user, id);
    EXPECT_EQ(aLink_Destroy(&user), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), uint32_t(aLINK_STATUS_RUNNING));
    const uint32_t gone = id;
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    // Once every use is destroyed the identifier is unknown and the client creation fails.
    EXPECT_EQ(aLink_CreateClient(0, 0, gone), 0u);
}

TEST(linkRegistry, UnknownIdentifiers) {
    uint32_t id = 0xFFFF0000u;
    // Destroy of an unknown identifier fails yet still zeroes the variable.
    EXPECT_EQ(aLink_Destroy(&id), aErrParam);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
    const uint32_t unknown = 0xFFFF0000u;
    // Status reports NO_STREAM for an unknown identifier instead of an error code.
    EXPECT_EQ(aLink_GetStatus(unknown), uint32_t(aLINK_STATUS_NO_STREAM));
    EXPECT_EQ(aLink_Sync(unknown), aErrParam);
    EXPECT_EQ(aLink_Reset(unknown), aErrParam);
    EXPECT_EQ(aLink_Start(unknown), aErrParam);
    EXPECT_EQ(aLink_Init(unknown, nullptr), 0u);
    // Route forcing reports aErrNotFound, unlike the other calls here, which give aErrParam.
    EXPECT_EQ(aLink_ForceRoute(unknown, true), aErrNotFound);
    EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
    // Packet for address 2 with no data; the empty literal only provides a non-null pointer.
    aPacketRef packet = aPacket_CreateWithData(2, 0, reinterpret_cast<const uint8_t*>(""));
    EXPECT_EQ(aLink_PutPacket(unknown, packet), aErrParam);
    aPacket_Destroy(&packet);
    EXPECT_EQ(aLink_GetPacket(unknown), nullptr);
    EXPECT_EQ(aLink_AwaitPacket(unknown, 10), nullptr);
    EXPECT_EQ(aLink_GetFirst(unknown, Any, nullptr), nullptr);
    EXPECT_EQ(aLink_AwaitFirst(unknown, Any, nullptr, 10), nullptr);
    EXPECT_EQ(aLink_DrainPackets(unknown, Any, nullptr), 0u);
    EXPECT_EQ(aLink_InstallUserPacketFilter(unknown, Any, nullptr), aErrParam);
    EXPECT_EQ(aLink_EnablePooledPackets(unknown, true), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Enable(unknown), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(unknown, 10), aErrParam);
}

// ---- Packet log ----

TEST(linkPacketLog, SizeIsBoundedAndFixedOnceEnabled) {
    uint32_t id = FakeLink();
    ASSERT_NE(id, 0u);
    // Before Enable, Disable, Read and Write all answer aErrNotReady.
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNotReady);
    uint8_t kind = 0;
    uint32_t length = 0;
    EXPECT_EQ(aLink_PacketDebug_Read(id, &kind, &length, nullptr), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 1, reinterpret_cast<const uint8_t*>("x")),
              aErrNotReady);
    // 0x4000000 is the largest accepted size; one more is rejected, and a negative size selects
    // the default.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 0x4000001), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 0x4000000), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, -5), aErrNone);  // the default size
    EXPECT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    // The size is fixed once the log is enabled: changes answer aErrBusy until Disable.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 100), aErrBusy);
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
    aLink_Destroy(&id);
}

// The log holds a text written into it, each packet received (kind 2) and
// the first packet of each write (kind 1), in order.
TEST(linkPacketLog, RecordsTextsAndPacketsBothWays) {
    auto fake = qxtest::FakeStream::Make();
    uint32_t id = aLink_Create(fake->CreateStream());
    ASSERT_NE(id, 0u);
    // Waits for the link's first write before enabling the log, so the log holds only what
    // follows.
    ASSERT_TRUE(fake->WaitForWrites([](const auto& w) { return !w.empty(); }, kPatience));
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    // Length 6 includes the terminating zero of "START", which appears in the expected entry.
    ASSERT_EQ(aLink_PacketDebug_Write(id, aPACKETLOG_KIND_TEXT, 6,
                                      reinterpret_cast<const uint8_t*>("START")),
              aErrNone);
    // Raw packet bytes: address 4, data length 1, data 0x33; the log stores received packets in
    // this same address, length, data form.
    fake->Feed({0x04, 0x01, 0x33});
    aPacketRef received = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(received, nullptr);
    aPacket_Destroy(&received);
    const uint8_t data[] = {0x49, 0xFF};
    aPacketRef packet = aPacket_CreateWithData(4, sizeof(data), data);
    ASSERT_EQ(aLink_PutPacket(id, packet), aErrNone);
    aPacket_Destroy(&packet);
    // The second write is the put packet; waiting for it makes sure it was logged before reading.
    ASSERT_TRUE(fake->WaitForWrites([](const auto& w) { return w.size() >= 2; }, kPatience));

    struct Entry {
        uint8_t kind;
        Bytes payload;
        bool operator==(const Entry& other) const {
            return kind == other.kind && payload == other.payload;
        }
    };
    std::vector<Entry> entries;
    for (;;) {
        // Each read offers a 64-byte buffer: length goes in as its capacity and comes back as the
        // size written, so the resize trims it; any result but aErrNone means the log is
        // exhausted.
        Entry entry{0, Bytes(64)};
        uint32_t length = static_cast<uint32_t>(entry.payload.size());
        if (aLink_PacketDebug_Read(id, &entry.kind, &length, entry.payload.data()) != aErrNone) {
            break;
        }
        entry.payload.resize(length);
        entries.push_back(entry);
    }
    const std::vector<Entry> expected = {
        {3, {'S', 'T', 'A', 'R', 'T', 0}}, {2, {0x04, 0x01, 0x33}}, {1, {0x04, 0x02, 0x49, 0xFF}}};
    // Requires exactly these three entries, in the order they happened: text, received packet,
    // sent packet.
    EXPECT_TRUE(entries == expected);
    aLink_Destroy(&id);
}

}  // namespace
