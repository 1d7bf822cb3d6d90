// The LPC serial ISP client against a simulated chip (and, where the exact
// bytes matter, a bare pseudo-terminal) over real pseudo-terminals.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "app/recovery/NXPSerial.h"
#include "support/pty_pair.h"
#include "unit/lpc_rig.h"

namespace {

using namespace std::chrono_literals;
using lpctest::LpcRig;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRam = NXPSerialClass::WRITE_ADDRESS;

// ---- Helpers that need no chip

TEST(NXPHelpers, LengthsSectorsTextsAndWaits) {
    struct {
        unsigned n, length;
    } lengths[] = {{1, 256}, {256, 256}, {257, 512}, {1000, 1024}, {4096, 4096}, {5000, 5000}};
    for (const auto& c : lengths) {
        EXPECT_EQ(NXPSerialClass::CopyLength(c.n), c.length) << c.n;
    }
    struct {
        unsigned address, sector;
    } sectors[] = {{0, 0}, {0xFFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16},
                   {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (const auto& c : sectors) {
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
    }
    struct {
        const char* line;
        const char* text;
    } texts[] = {{"0\r\n", "CMD_SUCCESS"},
                 {"9\r\n", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
                 {"10\r\n", "COMPARE_ERROR"},
                 {"19", "CODE_READ_PROTECTION_ENABLED"},
                 {"25\r\n", "Unknown error"},
                 {"-1\r\n", "Unknown error"}};
    for (const auto& c : texts) {
        EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << c.line;
    }
    EXPECT_EQ(WAIT_TIME_MS(14, 115200), 2u);
    EXPECT_EQ(WAIT_TIME_MS(14, 9600), 16u);
    EXPECT_EQ(WAIT_TIME_MS(100, 0), 1u);
    EXPECT_EQ(NXP_LPC17XX_sectors[30].start, 0xFFFFFFFFu);
}

TEST(NXPHelpers, UuLinesRoundTrip) {
    EXPECT_EQ(NXPSerialClass::uuchar(0), '`');
    EXPECT_EQ(NXPSerialClass::uuchar(45), 'M');
    EXPECT_EQ(NXPSerialClass::uuchar(2), '"');
    unsigned char data[45];
    for (unsigned i = 0; i < sizeof(data); ++i) {
        data[i] = static_cast<unsigned char>(i * 37 + 1);
    }
    for (unsigned count : {1u, 2u, 3u, 44u, 45u}) {
        char line[128];
        const size_t length = NXPSerialClass::uuencode(data, count, line);
        EXPECT_EQ(length, 1 + (count + 2) / 3 * 4);
        unsigned char back[45] = {};
        ASSERT_EQ(NXPSerialClass::uudecode(line, back, sizeof(back)), count);
        EXPECT_EQ(std::memcmp(back, data, count), 0);
        EXPECT_EQ(NXPSerialClass::uudecode(line, back, count - 1), 0u);  // no room
    }
    EXPECT_EQ(NXPSerialClass::sum(data, 3), 1u + 38u + 75u);
}

// Lines that cannot hold what their count character announces decode to
// nothing, and decoding never reads past a line's end (each line sits in a
// buffer of exactly its size). The empty line is what the fuzzer found.
TEST(NXPHelpers, UuLinesTooShortDecodeToNothing) {
    for (const char* text : {"", "M", "#", "$86)C", "M86)C\r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        std::vector<char> line(text, text + std::strlen(text) + 1);
        unsigned char back[63] = {};
        EXPECT_EQ(NXPSerialClass::uudecode(line.data(), back, sizeof(back)), 0u);
    }
}

// ---- Opening

TEST(NXPConnect, RateChoiceAndOpenFailures) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    struct {
        unsigned asked, used;
        speed_t speed;
    } cases[] = {{100000, 115200, B115200}, {0, 2400, B2400}, {230400, 230400, B230400},
                 {460800, 9600, B9600},     {9600, 9600, B9600}};
    for (const auto& c : cases) {
        NXPSerialClass client;
        ASSERT_EQ(client.Connect(pty.slavePath().c_str(), c.asked), aErrNone) << c.asked;
        EXPECT_EQ(client.BaudRate(), c.used);
        EXPECT_STREQ(client.PortName(), pty.slavePath().c_str());
        termios settings{};
        ASSERT_EQ(tcgetattr(pty.slave(), &settings), 0);
        EXPECT_EQ(cfgetospeed(&settings), c.speed) << c.asked;
    }
    NXPSerialClass first, second;
    ASSERT_EQ(first.Connect(pty.slavePath().c_str(), 115200), aErrNone);
    EXPECT_EQ(second.Connect(pty.slavePath().c_str(), 115200), aErrBusy);
    first.Disconnect();
    EXPECT_EQ(second.Connect(pty.slavePath().c_str(), 115200), aErrNone);
    EXPECT_EQ(second.Connect("/dev/qx-no-such-port", 115200), aErrNotFound);
}

// ---- Exact bytes, on a bare terminal

// A reply to "?" with a line feed before "Synchronized" is taken; the client
// answers with the sync line and the crystal in kHz.
TEST(NXPBare, SyncAcceptsLeadingLineFeed) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(pty.slavePath().c_str(), 115200), aErrNone);
    const std::string chip = "\nSynchronized\r\nSynchronized\r\nOK\r\n14746\r\nOK\r\n";
    ASSERT_TRUE(pty.Send(std::vector<uint8_t>(chip.begin(), chip.end())));
    EXPECT_EQ(client.Sync(), aErrNone);
    const auto sent = pty.Drain(100ms);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "?Synchronized\r\n14746\r\n");
}

// Arguments the chip would refuse are refused before anything is sent.
TEST(NXPBare, BadArgumentsSendNothing) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(pty.slavePath().c_str(), 115200), aErrNone);
    unsigned char data[8] = {};
    EXPECT_EQ(client.Prepare(5, 4), aErrParam);
    EXPECT_EQ(client.Erase(5, 4), aErrParam);
    EXPECT_EQ(client.Write(kRam, 6, data), aErrParam);
    EXPECT_EQ(client.Write(kRam, 0, data), aErrParam);
    EXPECT_EQ(client.Read(kRam, 6, data), aErrParam);
    EXPECT_EQ(client.CopyToFlash(0x180, kRam, 1024), aErrParam);
    EXPECT_EQ(client.CopyToFlash(0x100, kRam, 2048), aErrParam);
    EXPECT_TRUE(pty.Drain(100ms).empty());
}

// ---- Against the simulated chip

class NXPChip : public ::testing::Test {
  protected:
    void Open(LpcRig& rig) {
        ASSERT_EQ(client_.Connect(rig.port().c_str(), 115200), aErrNone);
        ASSERT_EQ(client_.Sync(), aErrNone);
    }
    NXPSerialClass client_;
};

TEST_F(NXPChip, SyncIdentityVersionAndPart) {
    LpcRig rig;
    Open(rig);
    ASSERT_EQ(client_.GetDeviceID(), aErrNone);
    EXPECT_EQ(client_.DeviceID(0), 0x1A2B3C4Du);
    EXPECT_EQ(client_.DeviceID(3), 0x99AABBCCu);
    unsigned char major = 0, minor = 0;
    ASSERT_EQ(client_.GetBootLoaderVersion(&major, &minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
    long part = 0;
    ASSERT_EQ(client_.GetPartNumber(&part), aErrNone);
    EXPECT_EQ(part, 0x26013F37);
    EXPECT_EQ(client_.ExecuteFrom(0), aErrNone);
    client_.Disconnect();
    rig.Kill();
    const std::vector<std::string> expected = {"?", "Synchronized", "14746", "N", "K", "J", "G 0 T"};
    EXPECT_EQ(rig.Transcript(), expected);
}

// Lines of 45, 45 and 2 bytes and one checksum for 92 bytes; checksums after
// lines 20, 40, 60, 80 and 92 for 4096; the data lands in RAM (read back).
TEST_F(NXPChip, WriteLineAndChecksumLayout) {
    struct {
        unsigned length;
        std::vector<size_t> checksumAfter;
    } cases[] = {{92, {3}}, {4096, {20, 40, 60, 80, 92}}};
    for (bool echo : {true, false}) {
        for (const auto& c : cases) {
            LpcRig rig;
            NXPSerialClass client;
            ASSERT_EQ(client.Connect(rig.port().c_str(), 115200), aErrNone);
            ASSERT_EQ(client.Sync(), aErrNone);
            ASSERT_EQ(client.SetEcho(echo), aErrNone);
            std::vector<unsigned char> data(c.length);
            for (size_t i = 0; i < data.size(); ++i) {
                data[i] = static_cast<unsigned char>(i * 7 + 3);
            }
            ASSERT_EQ(client.Write(kRam, c.length, data.data()), aErrNone);
            std::vector<unsigned char> back(c.length);
            ASSERT_EQ(client.Read(kRam, c.length, back.data()), aErrNone);
            EXPECT_EQ(back, data);
            client.Disconnect();

            const auto wire = rig.Wire();
            auto at = std::find(wire.begin(), wire.end(), "W 268439552 " + std::to_string(c.length));
            ASSERT_NE(at, wire.end());
            ++at;
            size_t lines = 0, sent = 0, accepted = 0;
            std::vector<size_t> checksums;
            for (; at != wire.end() && sent < c.length; ++at) {
                const size_t count = static_cast<size_t>(((*at)[0] - 32) & 0x3F);
                ASSERT_EQ(at->size(), 1 + (count + 2) / 3 * 4) << *at;
                EXPECT_EQ(count, std::min<size_t>(45, c.length - sent));
                sent += count;
                ++lines;
                if (lines % 20 == 0 || sent == c.length) {
                    ++at;
                    ASSERT_NE(at, wire.end());
                    const unsigned expected =
                        std::accumulate(data.begin() + accepted, data.begin() + sent, 0u);
                    EXPECT_EQ(*at, std::to_string(expected));
                    checksums.push_back(lines);
                    accepted = sent;
                }
            }
            EXPECT_EQ(checksums, c.checksumAfter) << "echo " << echo << " length " << c.length;
            if (c.length == 92) {
                const auto first = std::find(wire.begin(), wire.end(), "W 268439552 92") + 1;
                EXPECT_EQ((*first)[0], 0x4D);
                EXPECT_EQ((*(first + 1))[0], 0x4D);
                EXPECT_EQ((*(first + 2))[0], 0x22);
            }
        }
    }
}

// A chip that answers RESEND: two are survived (the lines are sent again),
// the third ends the write with aErrTimeout.
TEST_F(NXPChip, ResendTwiceSurvivedThriceTimesOut) {
    struct {
        unsigned resends;
        aErr result;
        size_t timesSent;
    } cases[] = {{2, aErrNone, 3}, {3, aErrTimeout, 3}};
    for (const auto& c : cases) {
        LpcRig rig({"resend=" + std::to_string(c.resends)});
        NXPSerialClass client;
        ASSERT_EQ(client.Connect(rig.port().c_str(), 115200), aErrNone);
        ASSERT_EQ(client.Sync(), aErrNone);
        std::vector<unsigned char> data(92, 0x5A);
        EXPECT_EQ(client.Write(kRam, 92, data.data()), c.result) << c.resends;
        client.Disconnect();
        const auto wire = rig.Wire();
        const std::string sum = std::to_string(92 * 0x5A);
        EXPECT_EQ(static_cast<size_t>(std::count(wire.begin(), wire.end(), sum)), c.timesSent);
    }
}

// The whole return code is judged: "10" is a failure with echo on and off,
// "0" a success, and the code stays readable for the message.
TEST_F(NXPChip, ReturnCodeJudgedWhole) {
    for (bool echo : {true, false}) {
        LpcRig rig({"code=C:1:10", "code=U:1:16"});
        NXPSerialClass client;
        ASSERT_EQ(client.Connect(rig.port().c_str(), 115200), aErrNone);
        ASSERT_EQ(client.Sync(), aErrNone);
        ASSERT_EQ(client.SetEcho(echo), aErrNone);
        EXPECT_EQ(client.Echo(), echo);
        EXPECT_EQ(client.Unlock(), aErrParam) << echo;
        EXPECT_EQ(client.LastReturnCode(), 16);
        ASSERT_EQ(client.Unlock(), aErrNone) << echo;
        EXPECT_EQ(client.LastReturnCode(), 0);
        ASSERT_EQ(client.Prepare(0, 0), aErrNone);
        EXPECT_EQ(client.CopyToFlash(0, kRam, 256), aErrParam) << echo;
        EXPECT_EQ(client.LastReturnCode(), NXPSerialClass::COMPARE_ERROR);
        EXPECT_EQ(client.Prepare(0, 0), aErrNone) << echo;  // the dialogue goes on
    }
}

// A stuck flash bit is found by comparing the flash with the RAM buffer.
TEST_F(NXPChip, CompareFindsWhatTheCopyDidNotWrite) {
    LpcRig rig({"stuck-bit=0x1010:3"});
    Open(rig);
    ASSERT_EQ(client_.Unlock(), aErrNone);
    ASSERT_EQ(client_.Prepare(0, 29), aErrNone);
    ASSERT_EQ(client_.Erase(0, 29), aErrNone);
    std::vector<unsigned char> zeros(4096, 0);
    ASSERT_EQ(client_.Write(kRam, 4096, zeros.data()), aErrNone);
    for (unsigned address : {0x0000u, 0x1000u}) {
        ASSERT_EQ(client_.Prepare(NXPSerialClass::SectorFromAddress(address),
                                  NXPSerialClass::SectorFromAddress(address + 4095)),
                  aErrNone);
        ASSERT_EQ(client_.CopyToFlash(address, kRam, 4096), aErrNone);
    }
    // The first 64 bytes show the boot ROM while the boot loader runs, as on
    // the chip: a compare of the first piece starts after them.
    EXPECT_EQ(client_.Compare(0x0000, kRam, 4096), aErrParam);
    EXPECT_EQ(client_.Compare(64, kRam + 64, 4096 - 64), aErrNone);
    EXPECT_EQ(client_.Compare(0x1000, kRam, 4096), aErrParam);
    EXPECT_EQ(client_.LastReturnCode(), NXPSerialClass::COMPARE_ERROR);
    EXPECT_EQ(client_.Compare(0x1000, kRam, 16), aErrNone);  // the offset line was consumed
    client_.Disconnect();
    rig.sim().Stop();
    const auto& flash = rig.sim().flash();
    EXPECT_EQ(std::count(flash.begin(), flash.begin() + 0x2000, 0), 0x2000 - 1);
    EXPECT_EQ(flash[0x1010], 0x08);
}

// Nothing hangs: a silent chip and a port whose other end went away both end
// every operation with an error within a bounded time.
TEST_F(NXPChip, SilentChipAndVanishedPortEndInTime) {
    {
        LpcRig rig({"silent"});
        ASSERT_EQ(client_.Connect(rig.port().c_str(), 115200), aErrNone);
        const auto start = Clock::now();
        EXPECT_EQ(client_.Sync(), aErrNotReady);
        EXPECT_EQ(client_.Unlock(), aErrTimeout);
        EXPECT_EQ(client_.GetDeviceID(), aErrTimeout);  // no identity made of zeros
        EXPECT_EQ(client_.LastReturnCode(), -1);
        unsigned char data[92] = {};
        EXPECT_NE(client_.Write(kRam, 92, data), aErrNone);
        EXPECT_LT(Clock::now() - start, 5s);
    }
    LpcRig rig;
    Open(rig);
    rig.Kill();
    unsigned char data[4096] = {};
    struct {
        const char* what;
        std::function<aErr()> call;
    } calls[] = {
        {"unlock", [&] { return client_.Unlock(); }},
        {"write", [&] { return client_.Write(kRam, sizeof(data), data); }},
        {"read", [&] { return client_.Read(kRam, sizeof(data), data); }},
        {"identity", [&] { return client_.GetDeviceID(); }},
        {"sync", [&] { return client_.Sync(); }},
    };
    for (const auto& c : calls) {
        const auto start = Clock::now();
        EXPECT_NE(c.call(), aErrNone) << c.what;
        EXPECT_LT(Clock::now() - start, 1s) << c.what;
    }
}

// A chip synchronised by an earlier run (identification, or a recovery that
// failed) is recognised as such, with its echo setting, and works on.
TEST_F(NXPChip, SyncAgainOnASynchronisedChip) {
    for (bool echo : {true, false}) {
        LpcRig rig;
        Open(rig);
        ASSERT_EQ(client_.SetEcho(echo), aErrNone);
        client_.Disconnect();
        NXPSerialClass again;
        ASSERT_EQ(again.Connect(rig.port().c_str(), 115200), aErrNone);
        EXPECT_EQ(again.Sync(), aErrNone) << "echo " << echo;
        EXPECT_EQ(again.Echo(), echo);
        ASSERT_EQ(again.GetDeviceID(), aErrNone);
        EXPECT_EQ(again.DeviceID(1), 0x11223344u);
        again.Disconnect();
    }
}

// The chip keeps its synchronisation and unlock while the host closes and
// opens the port again, as the recovery relies on.
TEST_F(NXPChip, ChipStateSurvivesReopen) {
    LpcRig rig;
    Open(rig);
    ASSERT_EQ(client_.Unlock(), aErrNone);
    client_.Disconnect();
    NXPSerialClass again;
    ASSERT_EQ(again.Connect(rig.port().c_str(), 115200), aErrNone);
    EXPECT_EQ(again.Prepare(3, 3), aErrNone);
    EXPECT_EQ(again.Erase(3, 3), aErrNone);  // still unlocked
    again.Disconnect();
    rig.Kill();
}

}  // namespace
