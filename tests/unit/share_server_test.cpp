// The network server and its client stream, driven through real ZeroMQ
// sockets in a network namespace of the test's own: a raw client sends
// frames, a module played by the test shows what reaches it.
#include <czmq.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aServer_ZeroMQ.h"
#include "common/aStreamClient.h"
#include "support/fake_module.h"
#include "support/link_fixture.h"
#include "support/loopback.h"
#include "support/private_network.h"

namespace {

const bool kPrivate = qxtest::EnterPrivateNetwork();

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kAddress = 6;
constexpr uint32_t kSerial = 0x0BADCAFE;

#define REQUIRE_PRIVATE_NETWORK()                                        \
    if (!kPrivate) {                                                     \
        GTEST_SKIP() << "needs root for a network namespace of its own"; \
    }

// A raw client of the server: one DEALER socket.
class RawClient {
  public:
    explicit RawClient(uint16_t port) : socket_(zsock_new(ZMQ_DEALER)) {
        zsock_connect(socket_, "tcp://127.0.0.1:%u", port);
        zsock_set_rcvtimeo(socket_, 0);
    }
    ~RawClient() { zsock_destroy(&socket_); }

    void Send(const Bytes& frame) {
        zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0);
    }

    // The next frame, waiting up to ms; empty when none came.
    Bytes Receive(int ms) {
        zsock_set_rcvtimeo(socket_, ms);
        zframe_t* frame = zframe_recv(socket_);
        Bytes bytes;
        if (frame != nullptr) {
            bytes.assign(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
            zframe_destroy(&frame);
        }
        return bytes;
    }

  private:
    zsock_t* socket_;
};

// A module played by the test, shared by a server; the client link the
// sharing made is torn down (with the module's link) at the end.
class SharedModule : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        module_ = std::make_unique<qxtest::FakeModule>(kAddress, 17);
        device_ = aLink_CreateTCPIP(kSerial, qxtest::LoopbackAddress(), module_->port());
        ASSERT_NE(device_, 0u);
        uint32_t networkInterface = 0;
        client_ = aLink_CreateServer(device_, &port_, &networkInterface, true);
        ASSERT_NE(client_, 0u);
        EXPECT_EQ(networkInterface, qxtest::LoopbackAddress());
    }
    void TearDown() override {
        if (client_ != 0) {
            aLink_Destroy(&client_);
        }
        EXPECT_EQ(aLink_GetStatus(device_), uint32_t(aLINK_STATUS_NO_STREAM));
    }

    // What reached the module, route forcing and the sharing's own
    // address and model queries left out.
    std::vector<Bytes> AtModule() {
        std::vector<Bytes> seen;
        for (const Bytes& packet : module_->received()) {
            if (packet[0] != 0xAF &&
                !(packet.size() == 5 && packet[2] == 0x03 && packet[3] == 0x48)) {
                seen.push_back(packet);
            }
        }
        return seen;
    }

    std::unique_ptr<qxtest::FakeModule> module_;
    uint32_t device_ = 0;
    uint32_t client_ = 0;
    uint16_t port_ = 0;
};

// A byte-array packet of the set command 3, option 0x99, with its trailer.
Bytes ArrayPacket(uint8_t sequence, bool more, uint8_t fill) {
    Bytes packet{kAddress, 28, 3, 0x80 | 0x19, 0};
    packet.resize(29, fill);
    packet.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
    return packet;
}

TEST_F(SharedModule, DirectLinksToTheSharedModuleAreRefused) {
    EXPECT_EQ(aLink_CreateTCPIP(kSerial, qxtest::LoopbackAddress(), module_->port()), 0u);
}

TEST_F(SharedModule, TwoClientsGetOnlyTheirOwnAnswersInOrder) {
    RawClient first(port_);
    RawClient second(port_);
    std::vector<Bytes> firstGot, secondGot;
    for (uint8_t i = 0; i < 100; ++i) {
        first.Send({kAddress, 3, 0x11, 1, i});
        second.Send({kAddress, 3, 0x11, 2, i});
    }
    for (int i = 0; i < 100; ++i) {
        firstGot.push_back(first.Receive(3000));
        secondGot.push_back(second.Receive(3000));
    }
    for (uint8_t i = 0; i < 100; ++i) {
        EXPECT_EQ(firstGot[i], (Bytes{kAddress, 3, 0x11, 1, i})) << i;
        EXPECT_EQ(secondGot[i], (Bytes{kAddress, 3, 0x11, 2, i})) << i;
    }
    EXPECT_TRUE(first.Receive(100).empty());
    EXPECT_TRUE(second.Receive(100).empty());
}

// An answer of three bytes in wire form (one data byte) looks like an
// internal command frame of the same size; it must reach its client all the
// same, and the next request must be answered normally.
TEST_F(SharedModule, AOneDataByteAnswerReachesItsClient) {
    RawClient client(port_);
    for (uint8_t data : {0x00, 0x01, 0x45}) {
        client.Send({kAddress, 1, data});
        EXPECT_EQ(client.Receive(3000), (Bytes{kAddress, 1, data}));
    }
    client.Send({kAddress, 2, 0x11, 0x22});
    EXPECT_EQ(client.Receive(3000), (Bytes{kAddress, 2, 0x11, 0x22}));
    EXPECT_TRUE(client.Receive(100).empty());
}

TEST_F(SharedModule, BadFramesAndRouteForcingNeverReachTheModule) {
    RawClient client(port_);
    const std::vector<Bytes> garbage = {
        {},                   // empty
        {kAddress},           // 1 byte
        Bytes(31, kAddress),  // 31 bytes
        {kAddress, 5, 1, 2},  // length byte says more than came
        {kAddress, 0, 9},     // length byte says less
        {0, 1, 1},            // address 0
        {0xAF, 1, 1},         // route forcing on
        {0xAF, 1, 0},         // route forcing off
    };
    for (const Bytes& frame : garbage) {
        client.Send(frame);
    }
    client.Send({kAddress, 1, 0x42});  // a good one after them
    EXPECT_EQ(client.Receive(3000), (Bytes{kAddress, 1, 0x42}));
    EXPECT_TRUE(client.Receive(200).empty());
    EXPECT_EQ(AtModule(), (std::vector<Bytes>{{kAddress, 1, 0x42}}));
}

TEST_F(SharedModule, AByteArraySetReachesTheModuleAsOneRunWithOneAnswer) {
    RawClient writer(port_);
    RawClient other(port_);
    writer.Send(ArrayPacket(0, true, 0xA0));
    writer.Send(ArrayPacket(1, true, 0xA1));
    // Another client's request while the set is incomplete goes first.
    other.Send({kAddress, 1, 0x77});
    EXPECT_EQ(other.Receive(3000), (Bytes{kAddress, 1, 0x77}));
    EXPECT_EQ(AtModule(), (std::vector<Bytes>{{kAddress, 1, 0x77}}));
    const Bytes last{kAddress, 5, 3, 0x80 | 0x19, 0, 0xA2, 2};
    writer.Send(last);
    EXPECT_EQ(writer.Receive(3000), last);
    EXPECT_TRUE(writer.Receive(200).empty());
    EXPECT_EQ(
        AtModule(),
        (std::vector<Bytes>{
            {kAddress, 1, 0x77}, ArrayPacket(0, true, 0xA0), ArrayPacket(1, true, 0xA1), last}));
}

TEST_F(SharedModule, ASetThatSkipsASequenceIsDroppedAndExpires) {
    RawClient writer(port_);
    RawClient other(port_);
    writer.Send(ArrayPacket(0, true, 0xB0));
    writer.Send(ArrayPacket(2, true, 0xB2));       // skips 1: dropped
    writer.Send({kAddress, 4, 3, 0x99, 0, 0x03});  // would have closed it
    EXPECT_TRUE(writer.Receive(300).empty());
    // Until the pool expires, the client's fresh start is out of sequence too.
    writer.Send(ArrayPacket(0, true, 0xC0));
    writer.Send({kAddress, 4, 3, 0x99, 0, 0x05});
    EXPECT_TRUE(writer.Receive(300).empty());
    EXPECT_TRUE(AtModule().empty());
    // 2000 further UEI messages later the pool is gone.
    for (int i = 0; i < 2000; ++i) {
        other.Send({kAddress, 3, 3, 0x41, 0});
        ASSERT_FALSE(other.Receive(3000).empty()) << i;
    }
    writer.Send(ArrayPacket(0, true, 0xD0));
    const Bytes last{kAddress, 4, 3, 0x99, 0, 0x01};
    writer.Send(last);
    EXPECT_EQ(writer.Receive(3000), last);
}

// Stream samples (value reports with the stream bit) go in batches to every
// client that subscribed, however often, and to no other; a heartbeat sends
// the batch on.
TEST_F(SharedModule, StreamSamplesFanOutToSubscribersOnly) {
    RawClient first(port_);
    RawClient second(port_);
    RawClient bystander(port_);
    const Bytes subscribe{kAddress, 7, 93, 0x81, 0, 0x06, 0x03, 0x0C, 0x00};
    first.Send(subscribe);
    second.Send(subscribe);
    second.Send(subscribe);
    EXPECT_EQ(first.Receive(3000), subscribe);
    EXPECT_EQ(second.Receive(3000), subscribe);
    EXPECT_EQ(second.Receive(3000), subscribe);
    const Bytes sampleA{kAddress, 7, 3, 0x0C, 0x40, 0, 0, 0, 1};
    const Bytes sampleB{kAddress, 7, 3, 0x0C, 0x40, 0, 0, 0, 2};
    Bytes burst = sampleA;
    burst.insert(burst.end(), sampleB.begin(), sampleB.end());
    burst.insert(burst.end(), {kAddress, 2, 0, 0});  // heartbeat
    ASSERT_TRUE(module_->Send(burst));
    Bytes batch = sampleA;
    batch.insert(batch.end(), sampleB.begin(), sampleB.end());
    EXPECT_EQ(first.Receive(3000), batch);
    EXPECT_EQ(second.Receive(3000), batch);
    EXPECT_TRUE(second.Receive(200).empty());  // once, though it subscribed twice
    EXPECT_TRUE(bystander.Receive(200).empty());
    // The heartbeat itself was answered by the module's link.
    EXPECT_TRUE(qxtest::WaitUntil(
        [this] {
            const auto seen = module_->received();
            return std::find(seen.begin(), seen.end(), Bytes{kAddress, 2, 0, 2}) != seen.end();
        },
        std::chrono::milliseconds(2000)));
}

// A request the module never answers keeps the command actor waiting; ending
// the sharing then must neither wait out the answer time nor leave the actor
// running on a freed server.
TEST_F(SharedModule, EndingTheSharingWithARequestPendingIsPrompt) {
    RawClient client(port_);
    client.Send({kAddress, 1, qxtest::FakeModule::kSilent});
    ASSERT_TRUE(
        qxtest::WaitUntil([this] { return !AtModule().empty(); }, std::chrono::milliseconds(2000)));
    const auto start = std::chrono::steady_clock::now();
    aLink_Destroy(&client_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// The server listens on its client port only: the pairs between its threads
// are not reachable from other programs.
TEST_F(SharedModule, OnlyTheClientPortListens) {
    std::vector<uint16_t> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* file = std::fopen(table, "r");
        ASSERT_NE(file, nullptr);
        char line[512];
        std::fgets(line, sizeof line, file);  // heading
        while (std::fgets(line, sizeof line, file) != nullptr) {
            unsigned port = 0, state = 0;
            char local[128];
            if (std::sscanf(line, "%*d: %127[0-9A-Fa-f]:%x %*s %x", local, &port, &state) == 3 &&
                state == 0x0A) {
                listening.push_back(static_cast<uint16_t>(port));
            }
        }
        std::fclose(file);
    }
    std::sort(listening.begin(), listening.end());
    std::vector<uint16_t> expected{port_, module_->port()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listening, expected);
}

TEST(shareServer, OnlyDirectLinksCanBeShared) {
    REQUIRE_PRIVATE_NETWORK();
    EXPECT_EQ(aServer_Create(0, 0, true), nullptr);
    aServerRef none = nullptr;
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    uint16_t port = 0;
    EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
}

// ---- Client stream ----

class ClientStream : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        router_ = zsock_new(ZMQ_ROUTER);
        const int port = zsock_bind(router_, "tcp://127.0.0.1:*");
        ASSERT_GT(port, 0);
        ASSERT_EQ(
            aStream_CreateClient(qxtest::LoopbackAddress(), static_cast<uint16_t>(port), &stream_),
            aErrNone);
    }
    void TearDown() override {
        if (stream_ != nullptr) {
            aStream_Destroy(&stream_);
        }
        zsock_destroy(&router_);
    }

    // The next frame from the stream and its sender's identity.
    Bytes FromClient(std::string* identity) {
        zsock_set_rcvtimeo(router_, 3000);
        zmsg_t* message = zmsg_recv(router_);
        Bytes bytes;
        if (message != nullptr && zmsg_size(message) == 2) {
            zframe_t* who = zmsg_first(message);
            zframe_t* what = zmsg_next(message);
            *identity = std::string(reinterpret_cast<char*>(zframe_data(who)), zframe_size(who));
            bytes.assign(zframe_data(what), zframe_data(what) + zframe_size(what));
        }
        zmsg_destroy(&message);
        return bytes;
    }

    void ToClient(const std::string& identity, const Bytes& frame) {
        zmsg_t* message = zmsg_new();
        zmsg_addmem(message, identity.data(), identity.size());
        zmsg_addmem(message, frame.data(), frame.size());
        zmsg_send(&message, router_);
    }

    zsock_t* router_ = nullptr;
    aStreamRef stream_ = nullptr;
};

TEST(clientStream, NullOutParameterIsRefused) {
    EXPECT_EQ(aStream_CreateClient(qxtest::LoopbackAddress(), 1, nullptr), aErrParam);
}

TEST_F(ClientStream, FramesAreReadByteByByteAndAQuietStreamIsNotReady) {
    const Bytes packet{kAddress, 1, 0x42};
    ASSERT_EQ(aStream_Write(stream_, packet.data(), packet.size()), aErrNone);
    std::string identity;
    ASSERT_EQ(FromClient(&identity), packet);
    ToClient(identity, {1, 2, 3});
    ToClient(identity, {4, 5});
    Bytes got(5);
    ASSERT_EQ(aStream_Read(stream_, got.data(), got.size()), aErrNone);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5}));
    uint8_t byte = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_Read(stream_, &byte, 1), aErrNotReady);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

// A pooled writer hands several packets to one write; the server takes one
// packet per frame, so they leave as separate frames.
TEST_F(ClientStream, AWriteOfSeveralPacketsGoesAsOneFrameEach) {
    const Bytes batch{kAddress, 1, 0x01, kAddress, 0, kAddress, 2, 0x02, 0x03};
    ASSERT_EQ(aStream_Write(stream_, batch.data(), batch.size()), aErrNone);
    std::string identity;
    EXPECT_EQ(FromClient(&identity), (Bytes{kAddress, 1, 0x01}));
    EXPECT_EQ(FromClient(&identity), (Bytes{kAddress, 0}));
    EXPECT_EQ(FromClient(&identity), (Bytes{kAddress, 2, 0x02, 0x03}));
}

}  // namespace
