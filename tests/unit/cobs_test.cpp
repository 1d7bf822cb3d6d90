/*
 * Tests a CRC-8 checksum, a COBS codec and a packet stream built on both. The codec is checked
 * against fixed encodings, random round trips and malformed input. The stream tests run
 * aStream_CreateCobsEncoding over Line, a scripted lower stream whose callbacks hand out queued
 * bytes and record every frame written, byte put and delete. As EmptyPacketExample shows, a frame
 * on the wire is the COBS encoding of the packet bytes plus their CRC, followed by one zero
 * delimiter. Reads return aErrNotReady while a frame's bytes are taken in, then give the packet's
 * bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "common/aCOBS.h"
#include "common/aCRC8.h"
#include "common/aStream.h"
#include "support/cobs_frame.h"
#include "unix/aStreamCOBS.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns count nonzero bytes counting up from first and wrapping from 255 to 1; Run(3, 254) gives
// 254, 255, 1, since (254 + 2 - 1) % 255 + 1 is 1.
Bytes Run(size_t count, uint8_t first = 1) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) {
        // Taking % 255 and then adding 1 keeps every byte in 1..255, so a run has no zero and
        // fills whole COBS blocks.
        bytes[i] = static_cast<uint8_t>((first + i - 1) % 255 + 1);  // never 0
    }
    return bytes;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// ---- CRC-8/MAXIM

TEST(Crc8, CheckValues) {
    const char* digits = "123456789";
    // "123456789" is the usual check input, and 0xA1 is the published CRC-8/MAXIM check value for
    // it.
    EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t*>(digits), 9), 0xA1);
    EXPECT_EQ(crc8_create(nullptr, 0), 0x00);
    const Bytes emptyPacket = {0x04, 0x00};
    // The packet with address 4 and no data; its CRC 0x3B is the last payload byte in
    // EmptyPacketExample's frame.
    EXPECT_EQ(crc8_create(emptyPacket.data(), 2), 0x3B);
    EXPECT_TRUE(crc8_check(emptyPacket.data(), 2, 0x3B));
    EXPECT_FALSE(crc8_check(emptyPacket.data(), 2, 0x3A));
    // Bytewise update agrees with the whole.
    uint8_t crc = 0;
    for (int i = 0; i < 9; ++i) {
        crc = crc8_update(crc, static_cast<uint8_t>(digits[i]));
    }
    EXPECT_EQ(crc, 0xA1);
}

// ---- COBS codec

struct CodecCase {
    std::string name;
    Bytes plain;
    Bytes encoded;
};

void PrintTo(const CodecCase& c, std::ostream* out) {
    *out << c.name;
}

class Codec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(Codec, EncodesAndDecodes) {
    const CodecCase& c = GetParam();
    // Worst-case size plus 8 guard bytes of 0xEE, so a write past the encoding shows up as a
    // changed byte at index c.encoded.size().
    Bytes out(COBS_ENCODED_MAX(c.plain.size()) + 8, 0xEE);
    ASSERT_EQ(cobs_encode(c.plain.data(), c.plain.size(), out.data()), c.encoded.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.encoded.size()), c.encoded);
    EXPECT_EQ(out[c.encoded.size()], 0xEE) << "wrote past the encoding";

    // In every case here the encoding is at least as long as the plain bytes, so its size is
    // enough room for the output.
    Bytes decoded(c.encoded.size(), 0xEE);
    EXPECT_EQ(cobs_decode(c.encoded.data(), c.encoded.size(), decoded.data()), c.plain.size());
    EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + c.plain.size()), c.plain);

    Bytes inPlace = c.encoded;
    EXPECT_EQ(cobs_decode_inplace(inPlace.data(), inPlace.size()), c.plain.size());
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + c.plain.size()), c.plain);

    // In place with one spare byte: works whenever the encoding is one longer.
    Bytes buffer = c.plain;
    // With one spare byte, only encodings one longer than the input fit. In these cases that
    // excludes FullBlockAndZero and BlockAndOneMore, which are two longer (255 to 257). For those,
    // the call must return 0 and leave the input as it was.
    buffer.push_back(0xEE);
    const size_t encoded = cobs_encode_inplace(buffer.data(), c.plain.size());
    if (c.encoded.size() == c.plain.size() + 1) {
        EXPECT_EQ(encoded, c.encoded.size());
        EXPECT_EQ(buffer, c.encoded);
    } else {
        EXPECT_EQ(encoded, 0u);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.end() - 1), c.plain) << "changed on refusal";
    }
}

// FullBlock shows that 254 nonzero bytes take the code 0xFF and get no trailing code. In
// BlockAndOneMore, the 255th byte starts a new block with code 0x02.
INSTANTIATE_TEST_SUITE_P(
    Cobs, Codec,
    ::testing::Values(
        CodecCase{"OneZero", {0x00}, {0x01, 0x01}},
        CodecCase{"TwoZeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
        CodecCase{"Mixed", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        CodecCase{"NoZero", {0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
        CodecCase{"TrailingZeros", {0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
        CodecCase{"EmptyPacketWithCrc", {0x04, 0x00, 0x3B}, {0x02, 0x04, 0x02, 0x3B}},
        CodecCase{"FullBlock", Run(254), Cat({{0xFF}, Run(254)})},
        CodecCase{"FullBlockAndZero", Cat({Run(254), {0x00}}),
                  Cat({{0xFF}, Run(254), {0x01, 0x01}})},
        CodecCase{"BlockAndOneMore", Run(255), Cat({{0xFF}, Run(254), {0x02}, Run(1, 255)})},
        CodecCase{"ZeroThenFullBlock", Cat({{0x00}, Run(254)}), Cat({{0x01, 0xFF}, Run(254)})}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

TEST(Cobs, RoundTripsAnyInput) {
    std::mt19937 random(12345);
    // The lengths 254, 255, 508 and 509 sit on the edges of one and two full blocks. A zeroEvery
    // of 0 means the input has no zero at all.
    for (size_t length : {1u, 2u, 30u, 253u, 254u, 255u, 508u, 509u, 700u}) {
        for (int zeroEvery : {0, 2, 50, 300}) {
            Bytes plain(length);
            for (uint8_t& byte : plain) {
                // A byte in 1..255, replaced by zero with a chance of 1 in zeroEvery.
                byte = static_cast<uint8_t>(random() % 255 + 1);
                if (zeroEvery != 0 && random() % zeroEvery == 0) {
                    byte = 0;
                }
            }
            Bytes encoded(COBS_ENCODED_MAX(length));
            const size_t size = cobs_encode(plain.data(), length, encoded.data());
            ASSERT_LE(size, encoded.size());
            encoded.resize(size);
            // The encoding must have no zero byte, because zero is the frame delimiter.
            EXPECT_EQ(std::count(encoded.begin(), encoded.end(), 0), 0);
            Bytes decoded(size);
            ASSERT_EQ(cobs_decode(encoded.data(), size, decoded.data()), length)
                << length << "/" << zeroEvery;
            decoded.resize(length);
            EXPECT_EQ(decoded, plain) << length << "/" << zeroEvery;
        }
    }
}

TEST(Cobs, MalformedInputDecodesToNothing) {
    uint8_t out[16];
    // The code 5 promises four more bytes, but only two follow.
    const Bytes pastEnd = {0x05, 0x11, 0x22};
    EXPECT_EQ(cobs_decode(pastEnd.data(), pastEnd.size(), out), 0u);
    const Bytes zeroInside = {0x03, 0x11, 0x00};
    EXPECT_EQ(cobs_decode(zeroInside.data(), zeroInside.size(), out), 0u);
    const Bytes zeroCode = {0x00, 0x11};
    EXPECT_EQ(cobs_decode(zeroCode.data(), zeroCode.size(), out), 0u);
    EXPECT_EQ(cobs_decode(out, 0, out), 0u);
    EXPECT_EQ(cobs_decode(nullptr, 2, out), 0u);
    EXPECT_EQ(cobs_encode(nullptr, 2, out), 0u);
}

// ---- The framed stream, over a scripted lower stream

struct Line {
    // Get takes bytes from incoming, Write records one frame per call and returns writeResult, Put
    // collects single bytes, and Delete counts its calls.
    std::deque<uint8_t> incoming;
    std::vector<Bytes> frames;  // one per lower write
    Bytes puts;
    aErr writeResult = aErrNone;
    int deletes = 0;

    static aErr Get(uint8_t* byte, void* reference) {
        Line* line = static_cast<Line*>(reference);
        if (line->incoming.empty()) {
            // An empty queue means no byte yet; the stream passes this on as aErrNotReady.
            return aErrNotReady;
        }
        *byte = line->incoming.front();
        line->incoming.pop_front();
        return aErrNone;
    }
    static aErr Put(const uint8_t* byte, void* reference) {
        static_cast<Line*>(reference)->puts.push_back(*byte);
        return aErrNone;
    }
    static aErr Write(const uint8_t* bytes, size_t count, void* reference) {
        Line* line = static_cast<Line*>(reference);
        line->frames.emplace_back(bytes, bytes + count);
        return line->writeResult;
    }
    static aErr Delete(void* reference) {
        ++static_cast<Line*>(reference)->deletes;
        return aErrNone;
    }
};

using qxtest::FrameOf;

// Address, length byte, then dataLength bytes 0x30 + i, with a zero at index 3; PacketOf(4, 5) is
// 04 05 30 31 32 00 34. The zero gives the frame an inner COBS code.
Bytes PacketOf(uint8_t address, size_t dataLength) {
    Bytes packet = {address, static_cast<uint8_t>(dataLength)};
    for (size_t i = 0; i < dataLength; ++i) {
        packet.push_back(static_cast<uint8_t>(i == 3 ? 0 : 0x30 + i));  // one zero inside
    }
    return packet;
}

class CobsStream : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(aStream_CreateCobsEncoding(Line::Get, Line::Put, Line::Write, Line::Delete,
                                             &line_, &stream_),
                  aErrNone);
    }
    void TearDown() override {
        if (stream_ != nullptr) {
            // Destroying the stream must call the lower Delete exactly once.
            EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
            EXPECT_EQ(line_.deletes, 1);
        }
    }
    void Arrive(const Bytes& bytes) {
        line_.incoming.insert(line_.incoming.end(), bytes.begin(), bytes.end());
    }

    // Reads one byte at a time until the line is drained and nothing is
    // pending (a packet's bytes come right after the delimiter that ends its
    // frame, so two results of no byte in a row on a drained line mean the
    // end); returns the results and the bytes delivered.
    std::pair<std::vector<aErr>, Bytes> ReadAll() {
        std::vector<aErr> results;
        Bytes delivered;
        int idle = 0;
        // The guard bounds the loop if the stream never goes idle. idle goes back to 0 on any
        // result other than aErrNotReady, and also while bytes are still queued.
        for (int guard = 0; guard < 10000 && idle < 2; ++guard) {
            uint8_t byte;
            const aErr result = aStream_Read(stream_, &byte, 1);
            if (result == aErrNone) {
                delivered.push_back(byte);
            }
            idle = result == aErrNotReady && line_.incoming.empty() ? idle + 1 : 0;
            results.push_back(result);
        }
        return {results, delivered};
    }

    Line line_;
    aStreamRef stream_ = nullptr;
};

TEST_F(CobsStream, EmptyPacketExample) {
    const Bytes packet = {0x04, 0x00};
    EXPECT_EQ(aStream_Write(stream_, packet.data(), 2), aErrNone);
    ASSERT_EQ(line_.frames.size(), 1u);
    // The COBS form of 04 00 3B, the same as the EmptyPacketWithCrc codec case, plus the
    // delimiter.
    EXPECT_EQ(line_.frames[0], (Bytes{0x02, 0x04, 0x02, 0x3B, 0x00}));

    Arrive(line_.frames[0]);
    std::vector<aErr> results;
    for (int i = 0; i < 7; ++i) {
        uint8_t byte = 0xEE;
        results.push_back(aStream_Read(stream_, &byte, 1));
        if (results.back() == aErrNone) {
            // Recording each delivered byte as 100 + byte puts results and bytes in one vector, so
            // a single comparison checks their order.
            results.push_back(static_cast<aErr>(100 + byte));  // the byte, recorded
        }
    }
    const aErr kNotReady = aErrNotReady;
    // One aErrNotReady for each of the five frame bytes read, then the packet's two bytes.
    EXPECT_EQ(results, (std::vector<aErr>{kNotReady, kNotReady, kNotReady, kNotReady, kNotReady,
                                          aErrNone, static_cast<aErr>(100 + 0x04), aErrNone,
                                          static_cast<aErr>(100 + 0x00)}));
}

TEST_F(CobsStream, CorruptFrameDroppedNextDelivered) {
    Bytes bad = FrameOf({0x04, 0x01, 0x55});
    // The flipped byte still contains no zero, so the COBS form stays valid and only the CRC check
    // fails.
    bad[bad.size() - 2] ^= 0x10;  // the CRC byte (encoded in place, no zero in it)
    Arrive(bad);
    Arrive({0x00, 0x00});  // delimiters in a row are ignored
    Arrive(FrameOf({0x06, 0x02, 0x00, 0x07}));
    const auto [results, delivered] = ReadAll();
    // Exactly one aErrPacket, for the corrupt frame; the empty frames between the two delimiters
    // add none.
    EXPECT_EQ(std::count(results.begin(), results.end(), aErrPacket), 1);
    EXPECT_EQ(delivered, (Bytes{0x06, 0x02, 0x00, 0x07}));
}

struct BadFrame {
    std::string name;
    Bytes frame;
};

void PrintTo(const BadFrame& c, std::ostream* out) {
    *out << c.name;
}

class CobsRejects : public CobsStream, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(CobsRejects, FrameAndKeepsNextOne) {
    Arrive(GetParam().frame);
    Arrive(FrameOf({0x08, 0x00}));
    const auto [results, delivered] = ReadAll();
    EXPECT_EQ(std::count(results.begin(), results.end(), aErrPacket), 1);
    EXPECT_EQ(delivered, (Bytes{0x08, 0x00}));
}

// Sets the length byte and then recomputes the CRC, so the length is the only fault. {04, 02, 55}
// claims two data bytes but carries one.
Bytes WithLengthByte(Bytes packet, uint8_t length) {
    packet[1] = length;
    Bytes payload = packet;
    payload.push_back(crc8_create(packet.data(), packet.size()));  // CRC still right
    Bytes frame(COBS_ENCODED_MAX(payload.size()));
    frame.resize(cobs_encode(payload.data(), payload.size(), frame.data()));
    frame.push_back(0);
    return frame;
}

// CodePastEnd has the code 5 but only one byte before the delimiter. TooShort decodes to the
// single byte 04, with no room for the length byte and CRC.
INSTANTIATE_TEST_SUITE_P(
    Cobs, CobsRejects,
    ::testing::Values(BadFrame{"CodePastEnd", {0x05, 0x04, 0x00}},
                      BadFrame{"TooShort", {0x02, 0x04, 0x00}},
                      BadFrame{"LengthDisagrees", WithLengthByte({0x04, 0x01, 0x55}, 2)},
                      // Address 0 with a right length and CRC: handed out, its
                      // length byte would start a packet that eats the next
                      // frame. The first is what the fuzzer found (all zeros).
                      BadFrame{"AddressZero", {0x01, 0x01, 0x01, 0x00}},
                      BadFrame{"AddressZeroWithData", FrameOf({0x00, 0x02, 0x05, 0x03})},
                      // 29 data bytes: 33 encoded bytes, one more than a frame
                      // holds (and more than a packet carries).
                      BadFrame{"TwentyNineDataBytes", FrameOf(PacketOf(0x04, 29))},
                      // Two frames run together (a lost delimiter), far too long.
                      BadFrame{"Merged",
                               [] {
                                   Bytes a = FrameOf(PacketOf(0x04, 20));
                                   Bytes b = FrameOf(PacketOf(0x04, 20));
                                   // Dropping a's delimiter makes the two encodings read as one
                                   // frame.
                                   a.pop_back();
                                   return Cat({a, b});
                               }()}),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return info.param.name; });

// Every packet the format allows crosses, the longest (28 data bytes, a
// 32-byte encoded body) included, in both directions.
TEST_F(CobsStream, FullPacketsBothWays) {
    for (size_t length : {size_t(27), size_t(28)}) {
        SCOPED_TRACE(length);
        line_.frames.clear();
        const Bytes packet = PacketOf(0x04, length);
        EXPECT_EQ(aStream_Write(stream_, packet.data(), packet.size()), aErrNone);
        ASSERT_EQ(line_.frames.size(), 1u);
        // 3 bytes of address, length and CRC, plus the data bytes, one COBS code and the
        // delimiter; 28 data bytes give 33.
        EXPECT_EQ(line_.frames[0].size(), length + 5);  // encoded bytes and the delimiter
        EXPECT_EQ(line_.frames[0], FrameOf(packet));

        Arrive(line_.frames[0]);
        const auto [results, delivered] = ReadAll();
        EXPECT_EQ(std::count(results.begin(), results.end(), aErrPacket), 0);
        EXPECT_EQ(delivered, packet);
    }
}

TEST_F(CobsStream, WriteFramesEachPacketAndKeepsPartialOnes) {
    // Several packets in one write (a pooled batch), the last one split.
    const Bytes a = PacketOf(0x04, 3), b = {0x06, 0x00}, c = PacketOf(0x08, 5);
    // Only whole packets are framed, as far as their length bytes tell. The first 4 bytes of c
    // stay held until the next write completes it.
    const Bytes batch = Cat({a, b, Bytes(c.begin(), c.begin() + 4)});
    EXPECT_EQ(aStream_Write(stream_, batch.data(), batch.size()), aErrNone);
    ASSERT_EQ(line_.frames.size(), 2u);
    EXPECT_EQ(line_.frames[0], FrameOf(a));
    EXPECT_EQ(line_.frames[1], FrameOf(b));
    EXPECT_EQ(aStream_Write(stream_, c.data() + 4, c.size() - 4), aErrNone);
    ASSERT_EQ(line_.frames.size(), 3u);
    EXPECT_EQ(line_.frames[2], FrameOf(c));
}

TEST_F(CobsStream, WriteReportsDroppedBytesAndLowerErrorsButGoesOn) {
    // A zero address byte is no packet: dropped and reported; the next
    // packet still goes out.
    const Bytes junk = {0x00, 0x04, 0x00};
    // The leading 0x00 is dropped and reported as aErrPacket, yet the 04 00 after it is still
    // framed and written.
    EXPECT_EQ(aStream_Write(stream_, junk.data(), junk.size()), aErrPacket);
    ASSERT_EQ(line_.frames.size(), 1u);
    EXPECT_EQ(line_.frames[0], FrameOf({0x04, 0x00}));

    // Every lower write now fails. Both packets are still framed and written, and the write
    // returns the lower error.
    line_.writeResult = aErrIO;
    const Bytes two = {0x04, 0x00, 0x06, 0x00};
    EXPECT_EQ(aStream_Write(stream_, two.data(), two.size()), aErrIO);
    EXPECT_EQ(line_.frames.size(), 3u);  // the second packet was still framed and written
}

TEST_F(CobsStream, PutPassesSingleBytesUnframed) {
    const uint8_t byte = 0x5A;
    // A one-byte write goes through Put as it is, with no frame.
    EXPECT_EQ(aStream_Write(stream_, &byte, 1), aErrNone);
    EXPECT_EQ(line_.puts, Bytes{0x5A});
    EXPECT_TRUE(line_.frames.empty());
}

TEST(CobsStreamCreate, Arguments) {
    Line line;
    // A null result pointer is refused with aErrParam, and the lower Delete is not called.
    EXPECT_EQ(
        aStream_CreateCobsEncoding(Line::Get, Line::Put, Line::Write, Line::Delete, &line, nullptr),
        aErrParam);
    EXPECT_EQ(line.deletes, 0);
}

}  // namespace
