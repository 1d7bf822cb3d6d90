// Stream subscriptions: keys and sample decoding, the lock-free queue, and
// subscriptions against the simulator (samples on the worker thread, cached
// values, unsubscribing) and a scripted module (stream packets back in the
// incoming queue once nothing is subscribed, refused subscriptions).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/Entity.h"
#include "api/SystemClass.h"
#include "common/LocklessQueue_SPSC.h"
#include "common/aLink.h"
#include "support/link_fixture.h"
#include "unit/api_support.h"

using namespace apitest;
using namespace std::chrono_literals;
using Vexmoran::Quillarex::Link;
using Vexmoran::Quillarex::SystemClass;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 6;
constexpr uint8_t kSystem = 3;

aPacket PacketOf(uint8_t address, const Bytes& data) {
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = address;
    p.dataSize = static_cast<uint8_t>(data.size());
    p.count = static_cast<uint8_t>(data.size() + 2);
    std::copy(data.begin(), data.end(), p.data);
    return p;
}

// A sample of the system entity: option, type, optional subindex, timestamp
// and value of the type's width, trailer 0.
Bytes SampleData(uint8_t option, uint8_t type, uint64_t timestamp, uint32_t value,
                 int subindex = -1, uint8_t index = 0) {
    Bytes d{kSystem, option, static_cast<uint8_t>(0x40 | index), type};
    if (subindex >= 0)
        d.push_back(static_cast<uint8_t>(subindex));
    for (int shift = 56; shift >= 0; shift -= 8)
        d.push_back(static_cast<uint8_t>(timestamp >> shift));
    const int width = (type - 1) % 4 == 0 ? 1 : (type - 1) % 4 == 1 ? 2 : 4;
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        d.push_back(static_cast<uint8_t>(value >> shift));
    d.push_back(0);
    return d;
}

// ---- Keys, masks and samples ----

TEST(streamKeys, ElementsAndWildcards) {
    const uint64_t key = Link::createStreamKey(2, 3, 4, 5, 0xFF);
    EXPECT_EQ(key, 0xFF02030405ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 0xFF);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), 2);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), 3);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 4);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 5);
    uint32_t high = 0, low = 0;
    Link::getTimestampParts(0x0102030405060708ull, &high, &low);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0x05060708u);
    EXPECT_FALSE(Link::isSubindexType(Link::STREAM_PACKET_U32));
    EXPECT_TRUE(Link::isSubindexType(Link::STREAM_PACKET_SUB_U8));
}

struct SampleCase {
    const char* name;
    Bytes data;
    uint8_t type;  // getStreamPacketType
    aErr decoded;  // getStreamSample
    uint32_t value;
    uint8_t subindex;
};

void PrintTo(const SampleCase& c, std::ostream* os) {
    *os << c.name;
}

class streamSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(streamSamples, ClassifiesAndDecodes) {
    const SampleCase& c = GetParam();
    const aPacket p = PacketOf(kAddress, c.data);
    Link::STREAM_PACKET type = Link::STREAM_PACKET_U8;
    EXPECT_EQ(Link::getStreamPacketType(&p, &type), c.type != 0);
    EXPECT_EQ(type, c.type);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0xEE;
    EXPECT_EQ(Link::getStreamSample(&p, &timestamp, &value, &subindex), c.decoded);
    EXPECT_EQ(Link::isStreamSample(&p), c.decoded == aErrNone);
    if (c.decoded == aErrNone) {
        EXPECT_EQ(timestamp, 0x0000000100000002ull);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(subindex, c.subindex);
        EXPECT_EQ(Link::getStreamSample(&p, nullptr, nullptr, nullptr), aErrNone);
    }
}

const uint64_t kStamp = 0x0000000100000002ull;

INSTANTIATE_TEST_SUITE_P(
    Cases, streamSamples,
    ::testing::Values(
        SampleCase{"Byte", SampleData(4, 1, kStamp, 0xAB), 1, aErrNone, 0xAB, 0},
        SampleCase{"Short", SampleData(4, 2, kStamp, 0xABCD), 2, aErrNone, 0xABCD, 0},
        SampleCase{"Int", SampleData(4, 3, kStamp, 0xA1B2C3D4), 3, aErrNone, 0xA1B2C3D4, 0},
        SampleCase{"SubByte", SampleData(4, 5, kStamp, 0x7F, 9), 5, aErrNone, 0x7F, 9},
        SampleCase{"SubShort", SampleData(4, 6, kStamp, 0x1234, 1), 6, aErrNone, 0x1234, 1},
        SampleCase{"SubInt", SampleData(4, 7, kStamp, 0xDEADBEEF, 3), 7, aErrNone, 0xDEADBEEF,
                   3},
        // A type-1 packet one byte too long: a stream packet, not a sample.
        SampleCase{"ByteTooLong",
                   [] {
                       Bytes d = SampleData(4, 1, kStamp, 1);
                       d.insert(d.end() - 1, 0);
                       return d;
                   }(),
                   1, aErrPacket, 0, 0},
        // A trailer with a sequence or the more-bit: part of a byte array.
        SampleCase{"ByteArrayPart",
                   [] {
                       Bytes d = SampleData(4, 3, kStamp, 1);
                       d.back() = 0x81;
                       return d;
                   }(),
                   4, aErrSize, 0, 0},
        SampleCase{"TypeOutOfRange",
                   [] {
                       Bytes d = SampleData(4, 3, kStamp, 1);
                       d[3] = 9;
                       return d;
                   }(),
                   0, aErrPacket, 0, 0},
        // A value report without the stream bit, and a get: not stream packets.
        SampleCase{"NoStreamBit", Bytes{kSystem, 4, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0}, 0,
                   aErrPacket, 0, 0},
        SampleCase{"Get", Bytes{kSystem, 0x44, 0x60, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0}, 0,
                   aErrPacket, 0, 0}),
    [](const ::testing::TestParamInfo<SampleCase>& info) { return info.param.name; });

TEST(streamQueue, HoldsOneLessThanItsCapacity) {
    LocklessQueue_SPSC<int> queue(500);
    for (int i = 0; i < 499; ++i)
        ASSERT_TRUE(queue.push(i)) << i;
    EXPECT_FALSE(queue.push(499));
    int value = -1;
    ASSERT_TRUE(queue.pop(&value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(queue.push(500));  // room again, wrapping round
    for (int expected = 1; expected <= 498; ++expected) {
        ASSERT_TRUE(queue.pop(&value));
        EXPECT_EQ(value, expected);
    }
    ASSERT_TRUE(queue.pop(&value));
    EXPECT_EQ(value, 500);
    EXPECT_FALSE(queue.pop(&value));
    EXPECT_TRUE(queue.empty());
}

// One producer and one consumer thread, many times round the ring: every
// element arrives once, in order.
TEST(streamQueue, OneProducerOneConsumerKeepOrder) {
    LocklessQueue_SPSC<uint32_t> queue(16);
    constexpr uint32_t kCount = 200000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < kCount;) {
            if (queue.push(i))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    uint32_t expected = 0, value = 0;
    while (expected < kCount) {
        if (queue.pop(&value)) {
            ASSERT_EQ(value, expected);
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
}

// ---- Subscriptions against the simulator ----

std::string Module6(const std::string& more = "") {
    return "serial=40F5849A,address=6" + (more.empty() ? "" : "," + more);
}

struct Streaming {
    std::unique_ptr<modsim::Simulator> sim;
    Module module{0, 0};
    SystemClass system;
    Link* link = nullptr;
    explicit Streaming(const std::string& spec, const std::vector<std::string>& faults = {}) {
        sim = startSimWithFaults(spec, faults);
        EXPECT_EQ(module.setConfig(directOnly()), aErrNone);
        EXPECT_EQ(module.connectFromSpec(tcpSpec(kSerial, sim->tcpPort(kSerial))), aErrNone);
        system.init(&module, 0);
        link = module.getLink();
    }
};

// A module played by the test that acknowledges every subscription and
// unsubscription and sends stream packets when told (peer.push).
struct ScriptedStreamer {
    ScriptedPeer peer{2, [](const Pkt& p) -> std::vector<Pkt> {
                          if (p.data.size() == 7 && p.data[0] == 93)
                              return {{p.address, {93, static_cast<uint8_t>(p.data[1] | 0xC0), 0}}};
                          return {};
                      }};
    Module module{0, 0};
    Link* link = nullptr;
    ScriptedStreamer() {
        EXPECT_EQ(module.setConfig(directOnly()), aErrNone);
        EXPECT_EQ(module.connectFromSpec(tcpSpec(9, peer.port())), aErrNone);
        link = module.getLink();
    }
};

// What callbacks saw.
struct Seen {
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::set<uint8_t> options;
    std::atomic<int> count{0};
    static uint8_t Record(const aPacket* packet, void* reference) {
        Seen* seen = static_cast<Seen*>(reference);
        std::lock_guard<std::mutex> g(seen->lock);
        seen->threads.insert(std::this_thread::get_id());
        seen->options.insert(packet->data[1]);
        seen->count++;
        return 0;
    }
};

TEST(streamSubscription, SamplesReachTheCallbackOnTheWorkerThread) {
    Streaming s(Module6("stream-period=5"));
    bool streaming = true;
    ASSERT_EQ(s.link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_FALSE(streaming);

    Seen seen;
    ASSERT_EQ(s.system.registerOptionCallback(22, true, Seen::Record, &seen), aErrNone);
    ASSERT_EQ(s.link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_TRUE(streaming);
    ASSERT_TRUE(qxtest::WaitUntil([&] { return seen.count >= 5; }, 2s));
    {
        std::lock_guard<std::mutex> g(seen.lock);
        EXPECT_EQ(seen.threads.size(), 1u) << "one worker thread";
        EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u) << "not the caller's";
        EXPECT_EQ(seen.options, (std::set<uint8_t>{22}));
    }
    // Requests on the same link are answered meanwhile.
    uint32_t serial = 0;
    EXPECT_EQ(s.system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);

    // Unsubscribing stops the callbacks promptly and takes the filter away.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(s.system.registerOptionCallback(22, false, nullptr, nullptr), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
    const int after = seen.count;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.count, after);
    EXPECT_TRUE(s.link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    ASSERT_EQ(s.link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_FALSE(streaming);
}

// A wildcard subscription caches every option the module streams under its
// concrete key; getUEI takes a fresh value from there once, then asks.
TEST(streamSubscription, WildcardCachesConcreteValuesThatGetUEIReadsOnce) {
    Streaming s(Module6("stream-period=20"));
    ASSERT_EQ(s.system.setStreamEnabled(true), aErrNone);
    Link::StreamStatusEntry entries[8];
    size_t count = 0;
    ASSERT_TRUE(qxtest::WaitUntil(
        [&] {
            return s.system.getStreamStatus(entries, 8, &count) == aErrNone && count == 4;
        },
        2s));
    std::set<uint8_t> options;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(Link::getStreamKeyElement(entries[i].key, Link::STREAM_KEY_MODULE), kAddress);
        EXPECT_EQ(Link::getStreamKeyElement(entries[i].key, Link::STREAM_KEY_SUBINDEX), 0);
        options.insert(Link::getStreamKeyElement(entries[i].key, Link::STREAM_KEY_OPTION));
        if (i > 0) {
            EXPECT_LT(entries[i - 1].key, entries[i].key) << "key order";
        }
    }
    EXPECT_EQ(options, (std::set<uint8_t>{12, 21, 22, 27}));
    EXPECT_EQ(s.system.getStreamStatus(entries, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(s.system.getStreamStatus(nullptr, 1, &count), aErrParam);

    ASSERT_EQ(s.system.setStreamEnabled(false), aErrNone);
    EXPECT_TRUE(s.link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
}

// getUEI takes a fresh cached value without asking the module, once; a value
// already read is asked for.
TEST(streamSubscription, GetUEIAnswersFromTheCacheOnceThenAsks) {
    Streaming s(Module6("stream-period=400"));
    ASSERT_EQ(s.link->enableStream(kAddress, kSystem, 12, 0, true), aErrNone);
    uint32_t value = 0;
    EXPECT_EQ(s.link->getStreamValue(kAddress, kSystem, 12, 0, 0, &value), aErrNotFound);
    ASSERT_TRUE(qxtest::WaitUntil(
        [&] { return !s.link->filterActiveStreamKeys(kAddress, kSystem, 12, 0, 0, true).empty(); },
        2s));
    const int64_t gets = counter(*s.sim, "40F5849A", "uei_gets");
    ASSERT_EQ(s.system.getInputVoltage(&value), aErrNone);
    EXPECT_EQ(value, 5000000u);
    EXPECT_EQ(counter(*s.sim, "40F5849A", "uei_gets"), gets) << "answered from the cache";
    EXPECT_EQ(s.link->getStreamValue(kAddress, kSystem, 12, 0, 0, &value), aErrStreamStale);
    EXPECT_EQ(value, 5000000u);
    ASSERT_EQ(s.system.getInputVoltage(&value), aErrNone);
    EXPECT_EQ(value, 5000000u);
    EXPECT_EQ(counter(*s.sim, "40F5849A", "uei_gets"), gets + 1) << "the module was asked";
}

// A refused or unanswered subscription is undone, and leaves no filter.
TEST(streamSubscription, RefusedOrUnansweredSubscriptionIsUndone) {
    Streaming s(Module6(), {"stream-error:29", "ignore:stream@2"});
    EXPECT_EQ(s.system.registerOptionCallback(22, true, Seen::Record, nullptr), aErr(29));
    EXPECT_TRUE(s.link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    EXPECT_EQ(s.system.registerOptionCallback(22, true, Seen::Record, nullptr), aErrTimeout);
    EXPECT_TRUE(s.link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    EXPECT_EQ(s.link->registerStreamCallback(3, kSystem, 1, 0, true, nullptr, nullptr), aErrParam);
    EXPECT_EQ(s.link->registerStreamCallback(0xFF, kSystem, 1, 0, true, nullptr, nullptr),
              aErrParam);
    ASSERT_EQ(s.system.registerOptionCallback(22, true, Seen::Record, nullptr), aErrNone);
    EXPECT_EQ(s.link->filterActiveStreamKeys(kAddress, kSystem, 22, 0, 0xFF, true).size(), 1u);
}

// With stream packets from a scripted module: consumed while something is
// subscribed, in the incoming queue again once nothing is.
TEST(streamSubscription, LastUnsubscriptionGivesStreamPacketsBackToTheQueue) {
    ScriptedStreamer s;
    ScriptedPeer& peer = s.peer;
    Link* link = s.link;
    const Pkt sample{2, SampleData(7, 3, 1, 0x01020304)};
    const uint8_t match[] = {kSystem, 7};
    uint8_t length = 2, data[aPACKET_MAX_DATA];

    // Subscribed to all options of (2, 3, index 0): a sample of option 7
    // reaches the callback and is not queued.
    Seen seen;
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, 0xFF, 0, true, Seen::Record, &seen),
              aErrNone);
    EXPECT_EQ(link->getStreamValue(2, kSystem, 7, 0, 0, nullptr), aErrNotFound);
    peer.push({sample});
    ASSERT_TRUE(qxtest::WaitUntil([&] { return seen.count == 1; }, 1s));
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(2, kSystem, 7, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 0x01020304u);
    EXPECT_EQ(link->getStreamValue(2, kSystem, 7, 0, 0, &value), aErrStreamStale);
    length = 2;
    EXPECT_EQ(link->receivePacket(2, match, &length, data), aErrTimeout);

    // A malformed one (type 1 with a byte too many) is consumed but not cached.
    Bytes longer = SampleData(9, 1, 1, 5);
    longer.insert(longer.end() - 1, 0);
    peer.push({{2, longer}});
    ASSERT_TRUE(qxtest::WaitUntil([&] { return seen.count == 2; }, 1s));
    EXPECT_EQ(link->getStreamValue(2, kSystem, 9, 0, 0, &value), aErrNotFound);

    // A callback cannot change subscriptions (the worker would wait for
    // itself): it is told so, and nothing changes.
    std::atomic<int> fromCallback{-1};
    auto meddle = [&fromCallback, link](const aPacket*, void*) -> uint8_t {
        fromCallback = link->registerStreamCallback(2, kSystem, 0xFF, 0, false, nullptr, nullptr);
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, 8, 0, true, meddle, nullptr), aErrNone);
    peer.push({{2, SampleData(8, 1, 1, 1)}});
    ASSERT_TRUE(qxtest::WaitUntil([&] { return fromCallback != -1; }, 1s));
    EXPECT_EQ(fromCallback, aErrBusy);
    ASSERT_TRUE(qxtest::WaitUntil([&] { return seen.count == 3; }, 1s));  // the wildcard's too
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, 8, 0, false, nullptr, nullptr), aErrNone);

    // Unsubscribed: the next sample waits in the incoming queue.
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, 0xFF, 0, false, nullptr, nullptr),
              aErrNone);
    EXPECT_EQ(link->getStreamValue(2, kSystem, 7, 0, 0, &value), aErrNotFound);
    peer.push({sample});
    length = 2;
    ASSERT_EQ(link->receivePacket(2, match, &length, data), aErrNone);
    EXPECT_EQ(Bytes(data, data + length), sample.data);
    EXPECT_EQ(seen.count, 3);
}

// The callback worker's voluntary context switches (its wake-ups), found by
// its thread name; -1 when it does not run.
long WorkerWakeUps() {
    DIR* dir = opendir("/proc/self/task");
    long found = -1;
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "qx-stream-cb")
            continue;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                found = std::stol(line.substr(24));
    }
    if (dir)
        closedir(dir);
    return found;
}

// The worker sleeps while nothing arrives (no polling), and the reader's
// push wakes it at once.
TEST(streamSubscription, IdleWorkerSleepsAndASampleWakesIt) {
    ScriptedStreamer s;
    ScriptedPeer& peer = s.peer;
    Link* link = s.link;
    std::atomic<int64_t> arrivedAt{0};
    auto note = [&arrivedAt](const aPacket*, void*) -> uint8_t {
        arrivedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, 7, 0, true, note, nullptr), aErrNone);
    std::this_thread::sleep_for(50ms);
    const long before = WorkerWakeUps();
    ASSERT_GE(before, 0) << "no callback worker thread";
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(WorkerWakeUps() - before, 2) << "the idle worker wakes up";

    const auto sent = std::chrono::steady_clock::now();
    peer.push({{2, SampleData(7, 1, 1, 9)}});
    ASSERT_TRUE(qxtest::WaitUntil([&] { return arrivedAt != 0; }, 1s));
    const auto latency =
        std::chrono::steady_clock::duration(arrivedAt.load()) - sent.time_since_epoch();
    EXPECT_LT(latency, 50ms);
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, 7, 0, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(WorkerWakeUps(), -1) << "the worker outlives the last subscription";
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A callback far slower than the samples: the reader goes on answering
// requests, the queue drops samples and counts them, memory stays flat.
TEST(streamSubscription, SlowCallbackCostsSamplesNotAnswers) {
    Streaming s(Module6("stream-rate=1000"));
    std::atomic<int> calls{0};
    // Callbacks far slower than an answer: were answers to wait behind the
    // running callback, most would take a good part of these 500 ms.
    static constexpr auto kCallback = 500ms;
    auto slow = [&calls](const aPacket*, void*) -> uint8_t {
        std::this_thread::sleep_for(kCallback);
        calls++;
        return 0;
    };
    ASSERT_EQ(s.system.registerOptionCallback(22, true, slow, nullptr), aErrNone);
    // The queue holds 499 of the 1000 a second: full after half a second.
    ASSERT_TRUE(qxtest::WaitUntil([&] { return s.link->getStreamSamplesDropped() > 0; }, 3s));
    const long rss = ResidentKiB();
    const uint64_t dropped = s.link->getStreamSamplesDropped();
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 40; ++i) {
        const auto start = std::chrono::steady_clock::now();
        uint32_t serial = 0;
        ASSERT_EQ(s.system.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, kSerial);
        took.push_back(std::chrono::steady_clock::now() - start);
        std::this_thread::sleep_for(20ms);
    }
    // The median, not the worst: a loaded or instrumented machine may stall
    // any single answer, but not most of them.
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], kCallback / 5) << "answers wait for the callbacks";
    EXPECT_GT(s.link->getStreamSamplesDropped(), dropped + 500) << "drops are counted";
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps freed memory in quarantine (hundreds of
    // MiB), so resident memory says nothing about the queue there.
    EXPECT_LT(ResidentKiB() - rss, 2048) << "memory grows with the samples";
#else
    (void)rss;
#endif
    EXPECT_GE(calls.load(), 2);
    // Unsubscribing waits for the running callback at most, not for the
    // queue behind it (hundreds of callbacks).
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(s.system.registerOptionCallback(22, false, nullptr, nullptr), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3 * kCallback);
}

// Destroying a module with live subscriptions stops its worker cleanly.
TEST(streamSubscription, DisconnectWithSubscriptionsEndsTheWorker) {
    Streaming s(Module6("stream-rate=2000"));
    Seen seen;
    ASSERT_EQ(s.system.registerOptionCallback(0xFF, true, Seen::Record, &seen), aErrNone);
    ASSERT_TRUE(qxtest::WaitUntil([&] { return seen.count > 100; }, 2s));
    ASSERT_EQ(s.module.disconnect(), aErrNone);
    const int after = seen.count;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(seen.count, after);
}

}  // namespace
