/*
 * Checks the aPacket C interface: an incremental parser fed one byte at a time, packets built from
 * data or filled in the caller's memory, copies, the wire form, destruction and the command,
 * option and index fields. Every test holds its packets in a PacketPtr, which destroys them
 * through aPacket_Destroy. A packet is an address byte, a length byte and at most 28 data bytes,
 * 30 bytes in all. The parser cases compare the result of each byte and then whether the packet is
 * complete.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/aPacket.h"

namespace {

struct PacketDeleter {
    // aPacket_Destroy takes the address of a pointer and clears it; here that is the deleter's own
    // copy, so the unique_ptr is not touched.
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// ---- The incremental parser

struct ParseCase {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<aErr> results;  // one per byte
    // Whether aPacket_IsComplete holds after the last byte.
    bool complete;
};

// GoogleTest prints a parameter with this, so a failing case shows its name rather than a dump of
// the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

class Parser : public ::testing::TestWithParam<ParseCase> {};

// Each byte's result is checked, not only the last, so a byte taken wrongly on the way is caught
// where it happens.
TEST_P(Parser, ResultPerByte) {
    const ParseCase& c = GetParam();
    PacketPtr packet(aPacket_Create());
    ASSERT_NE(packet, nullptr);
    // The loop indexes both vectors with one counter, so they must be the same length.
    ASSERT_EQ(c.bytes.size(), c.results.size());
    for (size_t i = 0; i < c.bytes.size(); ++i) {
        EXPECT_EQ(aPacket_AddByte(packet.get(), c.bytes[i]), c.results[i]) << "byte " << i;
    }
    EXPECT_EQ(aPacket_IsComplete(packet.get()), c.complete);
}

// Appends fill bytes 0x40, 0x41 and so on, none of them zero: Sequence({0x04, 28}, 28) gives 30
// bytes ending in 0x5B.
std::vector<uint8_t> Sequence(std::vector<uint8_t> head, size_t fill) {
    for (size_t i = 0; i < fill; ++i) {
        head.push_back(static_cast<uint8_t>(0x40 + i));
    }
    return head;
}

// Results(3, {aErrPacket}) gives three aErrNone followed by aErrPacket.
std::vector<aErr> Results(size_t ok, std::vector<aErr> tail) {
    std::vector<aErr> results(ok, aErrNone);
    results.insert(results.end(), tail.begin(), tail.end());
    return results;
}

// The name lambda turns each case's name into its test name, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Packet, Parser,
    ::testing::Values(
        ParseCase{"EmptyPacket", {0x04, 0x00}, {aErrNone, aErrNone}, true},
        ParseCase{"ZeroAddress", {0x00}, {aErrPacket}, false},
        ParseCase{"TwoDataBytes", {0x04, 0x02, 0xAA, 0xBB}, Results(4, {}), true},
        ParseCase{"Length28", Sequence({0x04, 28}, 28), Results(30, {}), true},
        ParseCase{"Length29", {0x04, 29}, {aErrNone, aErrPacket}, false},
        // Past the end of a complete packet, also one without data (the
        // extra byte must not be taken for its length). The packet must be
        // reset after any error.
        ParseCase{"ByteAfterEnd", {0x04, 0x01, 0xAA, 0xBB}, Results(3, {aErrPacket}), false},
        ParseCase{"ByteAfterEmpty", {0x04, 0x00, 0x07}, Results(2, {aErrPacket}), false},
        // 30 bytes is the longest packet; a 31st overruns, however announced.
        ParseCase{"ThirtyFirstByte", Sequence({0x04, 28}, 29), Results(30, {aErrOverrun}), false},
        ParseCase{"OverrunAfterBadLength", Sequence({0x04, 29}, 29),
                  Results(1,
                          [] {
                              // Byte 1 (length 29) is refused, the next 28 are taken, and byte 31
                              // overruns: the count of bytes received decides the overrun, not the
                              // announced length.
                              std::vector<aErr> r{aErrPacket};
                              r.insert(r.end(), 28, aErrNone);
                              r.push_back(aErrOverrun);
                              return r;
                          }()),
                  false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(Packet, ParsedFieldsAndExtraByteLeavesDataAlone) {
    PacketPtr packet(aPacket_Create());
    for (uint8_t byte : {0x06, 0x02, 0x11, 0x22}) {
        ASSERT_EQ(aPacket_AddByte(packet.get(), byte), aErrNone);
    }
    // The fifth byte of a complete two-byte packet is refused; the checks below show it changed
    // neither the fields nor data[2].
    EXPECT_EQ(aPacket_AddByte(packet.get(), 0x33), aErrPacket);
    EXPECT_EQ(packet->address, 0x06);
    EXPECT_EQ(packet->dataSize, 2);
    EXPECT_EQ(packet->data[0], 0x11);
    EXPECT_EQ(packet->data[1], 0x22);
    EXPECT_EQ(packet->data[2], 0x00);

    // Reset returns it to empty, ready for the next packet.
    ASSERT_EQ(aPacket_Reset(packet.get()), aErrNone);
    // Reset clears the fields, and an address plus a zero length make it complete again.
    EXPECT_EQ(packet->address, 0);
    EXPECT_EQ(packet->data[0], 0);
    EXPECT_FALSE(aPacket_IsComplete(packet.get()));
    EXPECT_EQ(aPacket_AddByte(packet.get(), 0x08), aErrNone);
    EXPECT_EQ(aPacket_AddByte(packet.get(), 0x00), aErrNone);
    EXPECT_TRUE(aPacket_IsComplete(packet.get()));
}

TEST(Packet, FeedingOnAndOnNeverWraps) {
    PacketPtr packet(aPacket_Create());
    aPacket_AddByte(packet.get(), 0x04);
    aPacket_AddByte(packet.get(), 28);
    for (int i = 0; i < 28; ++i) {
        aPacket_AddByte(packet.get(), 0x55);
    }
    // 600 bytes carry the position far past 256 and 512, so a position counter that wrapped would
    // let some of these be taken.
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(aPacket_AddByte(packet.get(), 0x55), aErrOverrun) << i;
    }
    EXPECT_FALSE(aPacket_IsComplete(packet.get()));
}

// ---- Creation, copies and the wire form

TEST(Packet, CreateWithDataBounds) {
    // 29 bytes, so the refused 29-byte request below still points at real memory.
    uint8_t data[29];
    for (int i = 0; i < 29; ++i) {
        data[i] = static_cast<uint8_t>(i + 1);
    }
    PacketPtr full(aPacket_CreateWithData(0x04, 28, data));
    ASSERT_NE(full, nullptr);
    EXPECT_TRUE(aPacket_IsComplete(full.get()));
    // Two header bytes plus 28 data bytes.
    EXPECT_EQ(full->count, 30);
    EXPECT_EQ(aPacket_CreateWithData(0x04, 29, data), nullptr);
    // A non-zero length with no data is refused; a zero length below is accepted with any pointer.
    EXPECT_EQ(aPacket_CreateWithData(0x04, 1, nullptr), nullptr);

    PacketPtr empty(aPacket_CreateWithData(0xAD, 0, data));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(aPacket_IsComplete(empty.get()));
    EXPECT_EQ(empty->count, 2);
}

// A packet of the caller's own memory: complete, the same wire form as a
// created one; refused arguments leave it untouched.
TEST(Packet, FillMakesACallersPacketComplete) {
    const uint8_t data[28] = {0x49, 0xFF, 3};
    aPacket packet;
    // Filled with 0xEE so that a field left unset by aPacket_Fill would show in the checks and the
    // wire form.
    std::memset(&packet, 0xEE, sizeof(packet));
    ASSERT_EQ(aPacket_Fill(&packet, 0x04, 3, data), aErrNone);
    EXPECT_TRUE(aPacket_IsComplete(&packet));
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t length = 0;
    ASSERT_EQ(aPacket_GetBytes(&packet, wire, sizeof(wire), &length), aErrNone);
    // The wire form is address, length and the three data bytes; the rest of data is not sent.
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + length), (std::vector<uint8_t>{4, 3, 0x49, 0xFF, 3}));
    ASSERT_EQ(aPacket_Fill(&packet, 0xAD, 0, nullptr), aErrNone);
    EXPECT_EQ(packet.count, 2);

    // Every refused call below must leave the whole struct byte for byte as it was.
    const aPacket before = packet;
    EXPECT_EQ(aPacket_Fill(&packet, 0x04, 29, data), aErrParam);
    EXPECT_EQ(aPacket_Fill(&packet, 0x04, 1, nullptr), aErrParam);
    EXPECT_EQ(aPacket_Fill(nullptr, 0x04, 1, data), aErrParam);
    EXPECT_EQ(std::memcmp(&before, &packet, sizeof(packet)), 0);
}

TEST(Packet, GetBytesNeedsRoomForWholePacket) {
    const uint8_t data[] = {0x10, 0x20, 0x30};
    PacketPtr packet(aPacket_CreateWithData(0x04, 3, data));
    uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof(buffer));
    size_t written = 99;
    // Four bytes is one short of the five-byte wire form: aErrOverrun, and nothing is written to
    // the buffer.
    EXPECT_EQ(aPacket_GetBytes(packet.get(), buffer, 4, &written), aErrOverrun);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(aPacket_GetBytes(packet.get(), buffer, 5, &written), aErrNone);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5),
              (std::vector<uint8_t>{0x04, 0x03, 0x10, 0x20, 0x30}));
    // The length output is optional; a missing buffer or packet is not.
    EXPECT_EQ(aPacket_GetBytes(packet.get(), buffer, 5, nullptr), aErrNone);
    EXPECT_EQ(aPacket_GetBytes(packet.get(), nullptr, 5, nullptr), aErrParam);
    EXPECT_EQ(aPacket_GetBytes(nullptr, buffer, 5, nullptr), aErrParam);
}

TEST(Packet, GetBytesOfHalfParsedBadLengthStaysInBounds) {
    // A length byte of 29 is stored; the wire form must not read past the data.
    PacketPtr packet(aPacket_Create());
    aPacket_AddByte(packet.get(), 0x04);
    aPacket_AddByte(packet.get(), 29);
    uint8_t buffer[64];
    // The stored length of 29 exceeds the data, so both the wire form and a copy are refused
    // rather than read past the data.
    EXPECT_NE(aPacket_GetBytes(packet.get(), buffer, sizeof(buffer), nullptr), aErrNone);
    EXPECT_EQ(aPacket_Copy(packet.get()), nullptr);
}

TEST(Packet, CopyIsIndependent) {
    const uint8_t data[] = {1, 2};
    PacketPtr original(aPacket_CreateWithData(0x04, 2, data));
    PacketPtr copy(aPacket_Copy(original.get()));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy.get(), original.get());
    // Changing the original after the copy must not reach the copy.
    original->data[0] = 9;
    EXPECT_EQ(copy->address, 0x04);
    EXPECT_EQ(copy->dataSize, 2);
    EXPECT_EQ(copy->data[0], 1);
    EXPECT_TRUE(aPacket_IsComplete(copy.get()));
}

TEST(Packet, DestroyClearsReferenceAndChecksMark) {
    aPacketRef packet = aPacket_Create();
    // Destroy clears the caller's pointer, so a second Destroy through it sees null and returns
    // aErrParam.
    EXPECT_EQ(aPacket_Destroy(&packet), aErrNone);
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(aPacket_Destroy(&packet), aErrParam);
    EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);

    // Every operation refuses an object without the mark.
    aPacket forged;
    // A zeroed struct lacks the mark: most calls return aErrParam, IsComplete says false, Copy
    // gives null, and GetCmd answers aErrPacket.
    std::memset(&forged, 0, sizeof(forged));
    uint8_t byte;
    EXPECT_EQ(aPacket_AddByte(&forged, 4), aErrParam);
    EXPECT_EQ(aPacket_Reset(&forged), aErrParam);
    EXPECT_FALSE(aPacket_IsComplete(&forged));
    EXPECT_EQ(aPacket_Copy(&forged), nullptr);
    EXPECT_EQ(aPacket_GetCmd(&forged, &byte), aErrPacket);
}

TEST(Packet, MessageFields) {
    const uint8_t data[] = {0x2A, 0xC5, 0xE3};
    PacketPtr packet(aPacket_CreateWithData(0x04, 3, data));
    uint8_t command = 0, option = 0, index = 0;
    EXPECT_EQ(aPacket_GetCmd(packet.get(), &command), aErrNone);
    EXPECT_EQ(aPacket_GetOption(packet.get(), &option), aErrNone);
    EXPECT_EQ(aPacket_GetIndex(packet.get(), &index), aErrNone);
    EXPECT_EQ(command, 0x2A);
    // Option and index drop the top bits of their bytes: 0xC5 gives 5 and 0xE3 gives 3, while the
    // command keeps all of 0x2A.
    EXPECT_EQ(option, 0x05);
    EXPECT_EQ(index, 0x03);
    EXPECT_EQ(aPacket_GetCmd(packet.get(), nullptr), aErrParam);

    // Each field needs its data byte.
    PacketPtr two(aPacket_CreateWithData(0x04, 2, data));
    PacketPtr none(aPacket_CreateWithData(0x04, 0, data));
    EXPECT_EQ(aPacket_GetOption(two.get(), &option), aErrNone);
    // Command, option and index read data bytes 0, 1 and 2; a two-byte packet has no index and an
    // empty one no command.
    EXPECT_EQ(aPacket_GetIndex(two.get(), &index), aErrPacket);
    EXPECT_EQ(aPacket_GetCmd(none.get(), &command), aErrPacket);
}

}  // namespace
