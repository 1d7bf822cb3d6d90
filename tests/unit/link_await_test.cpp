// Waiting for answers on a link: a caller that is the only one waiting reads
// the stream itself, others wait for the link's reader. Against a module
// played by the test on a TCP socket, so that each answer comes exactly
// when the test sends it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aPacket.h"
#include "support/link_fixture.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 10s;
// Far longer than any answer here takes, far shorter than the waits'
// time-outs: an answer that comes within it was not left lying.
constexpr auto kPrompt = 1s;
constexpr uint32_t kLongWaitMs = 8000;

// Accepts the answer whose first data byte is the wanted tag.
bool HasTag(const aPacket* packet, const void* reference) {
    return packet->dataSize >= 1 && packet->data[0] == *static_cast<const uint8_t*>(reference);
}

// What a wait came to, and how long after the test's mark it ended.
struct Outcome {
    bool answered = false;
    Clock::duration after{};
};

class linkAwait : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(listener.ok());
        id = aLink_CreateTCPIP(7, qxtest::LoopbackAddress(), listener.port());
        ASSERT_NE(id, 0u);
        module = listener.Accept(kPatience);
        ASSERT_GE(module, 0);
        ASSERT_EQ(qxtest::ReceiveSome(module, 3, kPatience), (Bytes{0xAF, 0x01, 0x01}));
    }
    void TearDown() override {
        if (id != 0) {
            aLink_Destroy(&id);
        }
        if (module >= 0) {
            qxtest::CloseGracefully(module);
        }
    }

    // A caller on its own thread waiting up to timeoutMs for the answer
    // tagged tag; the outcome is timed from mark.
    std::future<Outcome> Wait(uint8_t tag, uint32_t timeoutMs) {
        return std::async(std::launch::async, [this, link = id, tag, timeoutMs] {
            aPacketRef answer = aLink_AwaitFirst(link, HasTag, &tag, timeoutMs);
            Outcome outcome{answer != nullptr, Clock::now() - mark.load()};
            aPacket_Destroy(&answer);
            return outcome;
        });
    }
    bool Answer(uint8_t tag) { return qxtest::SendAll(module, {2, 2, tag, 0}); }
    // Sets the mark and lets waiters started just before settle in their
    // waits (one reading, the others in the queue).
    void Settle() {
        std::this_thread::sleep_for(200ms);
        mark = Clock::now();
    }

    qxtest::LoopbackListener listener;
    uint32_t id = 0;
    int module = -1;
    std::atomic<Clock::time_point> mark{Clock::now()};
};

// Two callers wait; the answers come in either order, one at a time with a
// pause between them. Whoever is left waiting once the other has its answer
// still gets its own as soon as it comes, whether the one that left was
// reading the stream or not.
TEST_F(linkAwait, EachOfTwoWaitingCallersGetsItsAnswerAsItComes) {
    for (const bool firstAnsweredFirst : {true, false}) {
        SCOPED_TRACE(firstAnsweredFirst ? "first answered first" : "second answered first");
        std::future<Outcome> first = Wait(1, kLongWaitMs);
        std::this_thread::sleep_for(50ms);
        std::future<Outcome> second = Wait(2, kLongWaitMs);
        Settle();
        ASSERT_TRUE(Answer(firstAnsweredFirst ? 1 : 2));
        std::future<Outcome>& early = firstAnsweredFirst ? first : second;
        std::future<Outcome>& late = firstAnsweredFirst ? second : first;
        ASSERT_EQ(early.wait_for(kPrompt), std::future_status::ready);
        EXPECT_TRUE(early.get().answered);
        std::this_thread::sleep_for(300ms);
        mark = Clock::now();
        ASSERT_TRUE(Answer(firstAnsweredFirst ? 2 : 1));
        ASSERT_EQ(late.wait_for(kPrompt), std::future_status::ready);
        const Outcome outcome = late.get();
        EXPECT_TRUE(outcome.answered);
        EXPECT_LT(outcome.after, kPrompt);
    }
}

// Once callers have read the stream and gone, the link reads it on its
// own again: a heartbeat that comes when nobody waits is answered, and a
// packet nobody waited for is queued for a later look.
TEST_F(linkAwait, TheLinkReadsOnItsOwnOnceCallersHaveGone) {
    for (uint8_t tag = 1; tag <= 3; ++tag) {
        std::future<Outcome> waiter = Wait(tag, kLongWaitMs);
        Settle();
        ASSERT_TRUE(Answer(tag));
        ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
        EXPECT_TRUE(waiter.get().answered);
    }
    ASSERT_TRUE(qxtest::SendAll(module, {4, 2, 0, 0}));
    EXPECT_EQ(qxtest::ReceiveSome(module, 4, kPrompt), (Bytes{4, 2, 0, 2}));
    ASSERT_TRUE(Answer(9));
    aPacketRef queued = nullptr;
    EXPECT_TRUE(qxtest::WaitUntil([&] { return (queued = aLink_GetPacket(id)) != nullptr; }, kPrompt));
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->data[0], 9);
    aPacket_Destroy(&queued);
}

// A caller reading the stream answers a heartbeat that comes before its
// answer, and the heartbeat never reaches the queue.
TEST_F(linkAwait, ACallerReadingAnswersHeartbeats) {
    std::future<Outcome> waiter = Wait(5, kLongWaitMs);
    Settle();
    ASSERT_TRUE(qxtest::SendAll(module, {4, 2, 0, 1}));
    EXPECT_EQ(qxtest::ReceiveSome(module, 4, kPrompt), (Bytes{4, 2, 0, 3}));
    ASSERT_TRUE(Answer(5));
    ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
    EXPECT_TRUE(waiter.get().answered);
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

// A wait in progress ends soon, with nothing, when the module goes.
TEST_F(linkAwait, AWaitEndsWhenTheModuleGoes) {
    std::future<Outcome> waiter = Wait(6, kLongWaitMs);
    Settle();
    qxtest::CloseGracefully(module);
    module = -1;
    ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
    EXPECT_FALSE(waiter.get().answered);
}

// Destroying a link ends the waits on it soon, with nothing, and does not
// wait them out: one caller (reading the stream itself) or two (the link's
// reader reads for both).
class linkAwaitDestroyed : public linkAwait, public ::testing::WithParamInterface<int> {};

TEST_P(linkAwaitDestroyed, EndsTheWaitsPromptly) {
    std::vector<std::future<Outcome>> waiters;
    for (int i = 0; i < GetParam(); ++i) {
        waiters.push_back(Wait(uint8_t(7 + i), kLongWaitMs));
    }
    Settle();
    aLink_Destroy(&id);
    EXPECT_LT(Clock::now() - mark.load(), kPrompt);
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
        EXPECT_FALSE(waiter.get().answered);
    }
}

INSTANTIATE_TEST_SUITE_P(Callers, linkAwaitDestroyed, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "One" : "Two"; });

}  // namespace
