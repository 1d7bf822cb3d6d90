// Discovery of shared modules on this host (loopback multicast), in a
// network namespace of the test's own: the search against servers played by
// the test, and a real server's answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aMulticast.h"
#include "common/aServer_ZeroMQ.h"
#include "common/zBeaconInterface.h"
#include "support/fake_module.h"
#include "support/loopback.h"
#include "support/private_network.h"
#include "unix/aDiscovery.h"

namespace {

// Runs once, at static initialisation, before any test. When it fails, every multicast test skips.
const bool kPrivate = qxtest::EnterPrivateNetwork();

// GTEST_SKIP returns from the test body, so nothing after the macro runs.
#define REQUIRE_PRIVATE_NETWORK()                                        \
    if (!kPrivate) {                                                     \
        GTEST_SKIP() << "needs root for a network namespace of its own"; \
    }

// The discovery group in network byte order. A text that fails to parse leaves 0.
uint32_t Group() {
    in_addr group{};
    inet_pton(AF_INET, aNIMBUS_GROUP, &group);
    return group.s_addr;
}

uint32_t Address(const char* dotted) {
    in_addr parsed{};
    inet_pton(AF_INET, dotted, &parsed);
    return parsed.s_addr;
}

// A server played by the test in one discovery slot: it answers each
// request with the given bytes.
class SlotServer {
  public:
    // Listens on the request port and sends on the reply port, both offset by the slot; false
    // means receive and true means send. thread_ is declared last, so every member is ready before
    // Run starts.
    SlotServer(uint16_t slot, std::vector<uint8_t> reply)
        : requests_(aMulticast_Create(0, Group(), aNIMBUS_REQUEST_PORT + slot, false)),
          replies_(aMulticast_Create(0, Group(), aNIMBUS_REPLY_PORT + slot, true)),
          reply_(std::move(reply)),
          thread_([this] { Run(); }) {}
    // Joins before destroying the handles, so the thread never uses a destroyed handle.
    ~SlotServer() {
        running_ = false;
        thread_.join();
        aMulticast_Destroy(&requests_);
        aMulticast_Destroy(&replies_);
    }
    // False when either port could not be taken, for example because another holder has it.
    bool ok() const { return requests_ != nullptr && replies_ != nullptr; }
    int requestsHeard() const { return heard_.load(); }

  private:
    void Run() {
        while (running_ && ok()) {
            uint8_t request[8];
            // Counts only requests of exactly four bytes that carry these bytes in this order.
            // Anything else gets no answer.
            if (aMulticast_Receive(requests_, request, sizeof request) == 4 && request[0] == 0xBA &&
                request[1] == 0xDC && request[2] == 0xCD && request[3] == 0xAB) {
                ++heard_;
                aMulticast_Send(replies_, reply_.data(), reply_.size());
            }
        }
    }

    aMulticastRef requests_;
    aMulticastRef replies_;
    std::vector<uint8_t> reply_;
    std::atomic<bool> running_{true};
    std::atomic<int> heard_{0};
    std::thread thread_;
};

// The raw bytes of a TCP/IP link spec, model 17, with the address in network order. This is the
// form a slot reply takes.
std::vector<uint8_t> SpecBytes(uint32_t serial, const char* address, uint16_t port) {
    linkSpec spec{};
    spec.type = NIMBUS_TCPIP;
    spec.serial_num = serial;
    spec.model = 17;
    spec.t.ip.ip_address = Address(address);
    spec.t.ip.ip_port = port;
    std::vector<uint8_t> bytes(sizeof spec);
    std::memcpy(bytes.data(), &spec, sizeof spec);
    return bytes;
}

// Accepts every module offered and copies its spec into the vector passed as ref.
bool Collect(const linkSpec* spec, bool* accepted, void* ref) {
    static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
    *accepted = true;
    return true;
}

std::vector<linkSpec> SearchThisHost() {
    std::vector<linkSpec> found;
    // The returned count must equal the number of specs the callback collected.
    const uint8_t count = aDiscovery_Enumerate_NimbusModules(Collect, &found, 0);
    EXPECT_EQ(count, found.size());
    return found;
}

TEST(shareDiscovery, MulticastHandlesRefuseTheWrongDirection) {
    REQUIRE_PRIVATE_NETWORK();
    aMulticastRef receiver = aMulticast_Create(0, Group(), 9700, false);
    aMulticastRef sender = aMulticast_Create(Address("127.0.0.1"), Group(), 9700, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    // A port already held cannot be held twice: that is how slots are found.
    EXPECT_EQ(aMulticast_Create(0, Group(), 9700, false), nullptr);
    uint8_t byte = 1;
    // -3 means the handle points the other way. -2 (below) means a null handle.
    EXPECT_EQ(aMulticast_Send(receiver, &byte, 1), -3);
    EXPECT_EQ(aMulticast_Receive(sender, &byte, 1), -3);
    EXPECT_EQ(aMulticast_Send(nullptr, &byte, 1), -2);
    EXPECT_EQ(aMulticast_Receive(nullptr, &byte, 1), -2);
    EXPECT_EQ(aMulticast_Send(sender, &byte, 1), 1);
    EXPECT_EQ(aMulticast_Receive(receiver, &byte, 1), 1);
    // Destroy sets the handle to null, so a second Destroy returns -2.
    EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
    EXPECT_EQ(receiver, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&receiver), -2);
    aMulticast_Destroy(&sender);
}

TEST(shareDiscovery, BeaconInterfaceTakesOnlyAddressesEmptyOrAny) {
    const struct {
        const char* value;
        bool taken;
    } cases[] = {{"eth0", false}, {"10.0.0", false}, {nullptr, false},
                 {"", true},      {"*", true},       {"10.0.0.5", true}};
    for (const auto& c : cases) {
        // Interface names, incomplete addresses and null are refused. Empty, "*" and a full dotted
        // address are accepted.
        const bool taken = zBeaconInterface_setAndLock(c.value);
        EXPECT_EQ(taken, c.taken) << (c.value ? c.value : "null");
        if (taken) {
            EXPECT_EQ(zBeaconInterface_get(), c.value);
            zBeaconInterface_unlock();
        }
    }
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.0.0.5"));
    zBeaconInterface_unlock();
    // The backup call sets a new value and keeps the previous one as the backup. restoreAndUnlock
    // puts the previous value back.
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("198.51.100.1"));
    EXPECT_EQ(zBeaconInterface_get(), "198.51.100.1");
    EXPECT_EQ(zBeaconInterface_getBackup(), "10.0.0.5");
    zBeaconInterface_restoreAndUnlock();
    EXPECT_EQ(zBeaconInterface_get(), "10.0.0.5");
}

TEST(shareDiscovery, InterfaceTextNeedsRoomForAnyAddress) {
    char small[15];
    // Even a short address is refused when the buffer cannot hold the longest one: 15 characters
    // plus the terminator, so 16 bytes.
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Address("127.0.0.1"), small, sizeof small), 0u);
    char room[16];
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Address("198.51.100.255"), room, sizeof room), 14u);
    EXPECT_STREQ(room, "198.51.100.255");
    uint32_t addresses[4];
    // A null array yields no addresses.
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0u);
    // Only loopback here, which CZMQ does not list.
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 4), 0u);
}

TEST(shareDiscovery, NoServerNoModule) {
    REQUIRE_PRIVATE_NETWORK();
    EXPECT_TRUE(SearchThisHost().empty());
}

// Slot 0 and slot 1 publish the same module (reported once); slot 2 answers
// with 127 bytes (not a reply); slot 3 serves another host (not reported in a
// search of this host).
TEST(shareDiscovery, RepliesAreCheckedAndReportedOnce) {
    REQUIRE_PRIVATE_NETWORK();
    const auto module = SpecBytes(0x40F5849A, "127.0.0.1", 5555);
    auto shortReply = SpecBytes(0x0000BEEF, "127.0.0.1", 5556);
    // One byte short of a full spec (127 bytes), so the reply must be discarded.
    shortReply.pop_back();
    SlotServer first(0, module);
    SlotServer again(1, module);
    SlotServer truncated(2, shortReply);
    SlotServer elsewhere(3, SpecBytes(0x0000CAFE, "198.51.100.2", 5557));
    ASSERT_TRUE(first.ok() && again.ok() && truncated.ok() && elsewhere.ok());
    const auto found = SearchThisHost();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serial_num, 0x40F5849Au);
    EXPECT_EQ(found[0].t.ip.ip_port, 5555u);
    // The search sends exactly one request per slot. The other-host reply is heard but not
    // reported.
    EXPECT_EQ(first.requestsHeard(), 1);
    EXPECT_EQ(again.requestsHeard(), 1);
    EXPECT_EQ(elsewhere.requestsHeard(), 1);
}

// A real server answers discovery only once it knows the module's model,
// then with its own specification: this host's address and its client port.
TEST(shareDiscovery, AServerAnswersOnceItsModelIsKnown) {
    REQUIRE_PRIVATE_NETWORK();
    qxtest::FakeModule module(4, 17);
    // A link to the fake module over loopback, under serial 0000BEEF.
    uint32_t device = aLink_CreateTCPIP(0x0000BEEF, qxtest::LoopbackAddress(), module.port());
    ASSERT_NE(device, 0u);
    // Asks for an outside address, yet the interface check below shows the server bound to
    // loopback.
    aServerRef server = aServer_Create(device, Address("198.51.100.1"), true);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    uint16_t port = 0;
    uint32_t served = 0;
    ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
    ASSERT_EQ(aServer_GetInterface(server, &served), aErrNone);
    EXPECT_EQ(served, qxtest::LoopbackAddress());  // local only, whatever was asked

    // Until the module address and the model are set, the server does not answer discovery.
    EXPECT_TRUE(SearchThisHost().empty());
    aServer_SetModuleAddress(server, 4);
    aServer_SetModel(server, 17);
    const auto found = SearchThisHost();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, NIMBUS_TCPIP);
    EXPECT_EQ(found[0].serial_num, 0x0000BEEFu);
    EXPECT_EQ(found[0].module, 4u);
    EXPECT_EQ(found[0].model, 17u);
    EXPECT_EQ(found[0].t.ip.ip_address, qxtest::LoopbackAddress());
    EXPECT_EQ(found[0].t.ip.ip_port, port);

    // The server is destroyed before the link it serves.
    aServer_Destroy(&server);
    EXPECT_EQ(server, nullptr);
    aLink_Destroy(&device);
}

}  // namespace
