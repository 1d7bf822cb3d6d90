// Store slots and factory data against the simulator, over TCP/IP and over a
// serial link (a pseudo-terminal carrying COBS frames): byte-exact round
// trips of the sizes that matter, and the failures a module can cause.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/Module.h"
#include "unit/api_support.h"

using namespace apitest;
using Vexmoran::Quillarex::Link;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 6;

enum class Transport { Tcp, Serial };

// A module with store slots of 60 bytes, connected over the transport.
struct Stored {
    std::unique_ptr<modsim::Simulator> sim;
    Module module{0, 0};
    Link* link = nullptr;
    Stored(Transport transport, const std::vector<std::string>& faults = {}) {
        std::string spec = "serial=40F5849A,address=6,slot-capacity=60,factory=3:0102030405";
        if (transport == Transport::Serial)
            spec += ",transport=pty";
        sim = startSimWithFaults(spec, faults);
        EXPECT_EQ(module.setConfig(directOnly()), aErrNone);
        const linkSpec link_spec = transport == Transport::Serial
                                       ? serialSpec(kSerial, sim->path(kSerial))
                                       : tcpSpec(kSerial, sim->tcpPort(kSerial));
        EXPECT_EQ(module.connectFromSpec(link_spec), aErrNone);
        EXPECT_EQ(module.getModuleAddress(), kAddress);
        link = module.getLink();
    }
    Bytes slotInModule(uint8_t store, uint8_t slot) {
        return sim->call([&] {
            const Bytes* b = sim->module(kSerial)->slots().slot(store, slot);
            return b ? *b : Bytes{};
        });
    }
};

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 37);  // zeros included, for the framing
    return b;
}

class storeRoundTrips : public ::testing::TestWithParam<Transport> {};

TEST_P(storeRoundTrips, SlotsOfEverySizeThatMatters) {
    Stored s(GetParam());
    size_t capacity = 0, size = 99;
    ASSERT_EQ(s.link->storeSlotCapacity(kAddress, 0, 1, &capacity), aErrNone);
    EXPECT_EQ(capacity, 60u);
    for (size_t n : {size_t(0), size_t(25), size_t(60)}) {
        SCOPED_TRACE(n);
        const Bytes data = Pattern(n, static_cast<uint8_t>(n));
        ASSERT_EQ(s.link->loadStoreSlot(kAddress, 1, 2, data.data(), data.size()), aErrNone);
        EXPECT_EQ(s.slotInModule(1, 2), data);
        ASSERT_EQ(s.link->storeSlotSize(kAddress, 1, 2, &size), aErrNone);
        EXPECT_EQ(size, n);
        uint8_t buffer[64];
        size_t count = 999;
        ASSERT_EQ(s.link->unloadStoreSlot(kAddress, 1, 2, buffer, sizeof buffer, &count),
                  aErrNone);
        EXPECT_EQ(Bytes(buffer, buffer + count), data);
    }
    // Over capacity: the module refuses the chunk that overflows.
    const Bytes tooMuch = Pattern(61, 1);
    EXPECT_EQ(s.link->loadStoreSlot(kAddress, 1, 3, tooMuch.data(), tooMuch.size()), aErrOverrun);
    EXPECT_EQ(s.slotInModule(1, 3).size(), 50u);
    // A slot larger than the buffer: as much as fits, and aErrOverrun.
    const Bytes forty = Pattern(40, 9);
    ASSERT_EQ(s.link->loadStoreSlot(kAddress, 0, 0, forty.data(), forty.size()), aErrNone);
    uint8_t small[30];
    size_t count = 0;
    EXPECT_EQ(s.link->unloadStoreSlot(kAddress, 0, 0, small, sizeof small, &count), aErrOverrun);
    EXPECT_EQ(count, 30u);
    EXPECT_EQ(Bytes(small, small + 30), Bytes(forty.begin(), forty.begin() + 30));
}

TEST_P(storeRoundTrips, FactoryDataOfEverySizeThatMatters) {
    Stored s(GetParam());
    uint8_t buffer[64];
    size_t count = 0;
    ASSERT_EQ(s.link->getFactoryData(kAddress, 3, buffer, sizeof buffer, &count), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + count), (Bytes{1, 2, 3, 4, 5}));
    for (size_t n : {size_t(0), size_t(26), size_t(30)}) {
        SCOPED_TRACE(n);
        const Bytes data = Pattern(n, static_cast<uint8_t>(n + 1));
        ASSERT_EQ(s.link->setFactoryData(kAddress, 7, data.data(), data.size()), aErrNone);
        count = 999;
        ASSERT_EQ(s.link->getFactoryData(kAddress, 7, buffer, sizeof buffer, &count), aErrNone);
        EXPECT_EQ(Bytes(buffer, buffer + count), data);
    }
    // Reading needs room for one byte more than the data.
    const Bytes data = Pattern(26, 3);
    ASSERT_EQ(s.link->setFactoryData(kAddress, 7, data.data(), data.size()), aErrNone);
    EXPECT_EQ(s.link->getFactoryData(kAddress, 7, buffer, 26, &count), aErrOverrun);
    EXPECT_EQ(s.link->getFactoryData(kAddress, 7, buffer, 27, &count), aErrNone);
    EXPECT_EQ(count, 26u);
    // A kind the module does not have.
    EXPECT_EQ(s.link->getFactoryData(kAddress, 9, buffer, sizeof buffer, &count), aErr(3));
}

INSTANTIATE_TEST_SUITE_P(Over, storeRoundTrips,
                         ::testing::Values(Transport::Tcp, Transport::Serial),
                         [](const auto& info) {
                             return info.param == Transport::Tcp ? "Tcp" : "Serial";
                         });

// ---- Failures ----

enum class Op { Load, Unload, Size, Capacity, FactoryGet, FactorySet };

struct Failure {
    const char* name;
    std::vector<std::string> faults;
    Op op;
    aErr expected;
    bool closeRefused = false;  // the module keeps the slot open then
};

void PrintTo(const Failure& f, std::ostream* os) {
    *os << f.name;
}

class storeFailures : public ::testing::TestWithParam<Failure> {};

// The slot that fails is always closed afterwards (another transfer on it
// works), and a failed unload leaves the count alone.
TEST_P(storeFailures, AreReportedAndLeaveTheSlotClosed) {
    const Failure& f = GetParam();
    Stored s(Transport::Tcp, f.faults);
    const Bytes fifty = Pattern(50, 5);
    if (f.op == Op::Unload) {
        ASSERT_EQ(s.link->loadStoreSlot(kAddress, 0, 1, fifty.data(), fifty.size()), aErrNone);
    }
    uint8_t buffer[64];
    size_t count = 12345, value = 0;
    aErr result = aErrNone;
    switch (f.op) {
        case Op::Load:
            result = s.link->loadStoreSlot(kAddress, 0, 1, fifty.data(), fifty.size());
            break;
        case Op::Unload:
            result = s.link->unloadStoreSlot(kAddress, 0, 1, buffer, sizeof buffer, &count);
            break;
        case Op::Size:
            result = s.link->storeSlotSize(kAddress, 0, 1, &value);
            break;
        case Op::Capacity:
            result = s.link->storeSlotCapacity(kAddress, 0, 1, &value);
            break;
        case Op::FactoryGet:
            result = s.link->getFactoryData(kAddress, 3, buffer, sizeof buffer, &count);
            break;
        case Op::FactorySet:
            result = s.link->setFactoryData(kAddress, 3, fifty.data(), fifty.size());
            break;
    }
    EXPECT_EQ(result, f.expected);
    if (f.op == Op::Unload || f.op == Op::FactoryGet) {
        EXPECT_EQ(count, 12345u) << "count set although the transfer failed";
    }
    // No answer left behind to confuse the next request, no slot left open.
    const uint8_t slot = f.closeRefused ? 2 : 1;
    ASSERT_EQ(s.link->loadStoreSlot(kAddress, 0, slot, fifty.data(), fifty.size()), aErrNone);
    ASSERT_EQ(s.link->unloadStoreSlot(kAddress, 0, slot, buffer, sizeof buffer, &count),
              aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + count), fifty);
}

// Request numbers (@N) count the module's requests from the start: a load of
// the 50 bytes is open, two writes of 25, close; an unload follows such a
// load and is size, open, two reads of 25, close. slot-error counts every
// slot request; ignore counts those of its phase (open, close, size and
// capacity are "slot").
INSTANTIATE_TEST_SUITE_P(
    Cases, storeFailures,
    ::testing::Values(
        Failure{"OpenRefused", {"slot-error:5"}, Op::Load, aErrMedia},
        Failure{"OpenUnanswered", {"ignore:slot"}, Op::Load, aErrMedia},
        Failure{"WriteRefused", {"slot-error:13@2"}, Op::Load, aErr(13)},
        Failure{"WriteUnanswered", {"ignore:slot-write@2"}, Op::Load, aErrTimeout},
        Failure{"WrongSum", {"slot-bad-sum@2"}, Op::Load, aErrIO},
        Failure{"CloseRefused", {"slot-error:7@4"}, Op::Load, aErr(7), true},
        Failure{"SizeRefused", {"slot-error:21@5"}, Op::Unload, aErr(21)},
        Failure{"SecondReadUnanswered", {"ignore:slot-read@2"}, Op::Unload, aErrTimeout},
        Failure{"ReadRefused", {"slot-error:6@7"}, Op::Unload, aErr(6)},
        Failure{"SizeUnanswered", {"ignore:slot"}, Op::Size, aErrTimeout},
        Failure{"CapacityRefused", {"slot-error:13"}, Op::Capacity, aErr(13)},
        Failure{"FactoryReadRefused", {"factory-error:3"}, Op::FactoryGet, aErr(3)},
        Failure{"FactoryReadUnanswered", {"ignore:factory"}, Op::FactoryGet, aErrTimeout},
        Failure{"FactoryCloseRefused", {"factory-error:14@2"}, Op::FactoryGet, aErr(14)},
        Failure{"FactoryWriteRefused", {"factory-error:30@2"}, Op::FactorySet, aErr(30)},
        Failure{"FactoryWriteUnanswered", {"ignore:factory"}, Op::FactorySet, aErrTimeout}),
    [](const ::testing::TestParamInfo<Failure>& info) { return info.param.name; });

TEST(storeArguments, NullsAndNoLink) {
    Module module(0, 0);
    Link* link = module.getLink();
    uint8_t buffer[4];
    size_t count = 0;
    EXPECT_EQ(link->storeSlotSize(kAddress, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link->storeSlotSize(kAddress, 0, 0, &count), aErrConnection);
    EXPECT_EQ(link->storeSlotCapacity(kAddress, 0, 0, &count), aErrConnection);
    EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 0, nullptr, 3), aErrParam);
    EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 0, buffer, 3), aErrConnection);
    EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 0, nullptr, 4, &count), aErrParam);
    EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 0, buffer, 4, nullptr), aErrParam);
    EXPECT_EQ(link->getFactoryData(kAddress, 1, buffer, 4, &count), aErrConnection);
    EXPECT_EQ(link->setFactoryData(kAddress, 1, buffer, 4), aErrConnection);
}

}  // namespace
