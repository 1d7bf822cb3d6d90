/*
 * Tests serial streams on a pseudo-terminal pair: the stream is opened on the slave side, and the
 * test plays the device on the master. The opening tests cover argument, path and permission
 * errors and the baud chosen by index. The SerialPort fixture then checks raw 8N1 mode, that the
 * old settings come back on close, that every byte value passes both ways, and the error after a
 * hang-up. The CobsPort fixture does the same for the packetized stream, whose frames come from
 * FrameOf: it checks exact frames, drops corrupt or oversized frames, and makes sure an idle or
 * hung-up reader does not spin.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/aCOBS.h"
#include "common/aCRC8.h"
#include "common/aStream.h"
#include "support/cobs_frame.h"
#include "support/pty_pair.h"
#include "support/stream_probe.h"
#include "unix/aStreamCOBS.h"
#include "unix/aStreamSerial.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Generous bound for waiting on the other side; reached only when a test fails.
constexpr auto kPatience = 20s;
// How long the test listens to be sure that nothing was sent.
constexpr auto kQuiet = 200ms;

// A failed tcgetattr is recorded and a zeroed struct comes back, so the flag checks that follow
// fail as well.
termios SettingsOf(int descriptor) {
    termios settings{};
    EXPECT_EQ(tcgetattr(descriptor, &settings), 0);
    return settings;
}

// Raw mode means no line editing, echo, signal characters, output processing, input translation or
// software flow control; VMIN and VTIME of 0 make a read return at once with whatever bytes are
// waiting.
void ExpectRaw(const termios& settings) {
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(settings.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | INLCR), 0u);
    EXPECT_NE(settings.c_iflag & IGNBRK, 0u);
    EXPECT_NE(settings.c_cflag & CREAD, 0u);
    EXPECT_NE(settings.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
}

// Eight data bits, no parity and one stop bit.
void Expect8N1(const termios& settings) {
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);
}

// ---- Opening

TEST(SerialCreate, ArgumentAndPathFailures) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const char* path = pty.slavePath().c_str();
    // Set to a non-null value so that the checks below show a failing create clears it.
    aStreamRef stream = reinterpret_cast<aStreamRef>(&stream);  // must be cleared
    // A 2 in either of the last two numeric arguments is refused with aErrResource, as are a null
    // path and a null out-pointer, while 0 and 1 are accepted elsewhere in this file.
    EXPECT_EQ(aStream_CreateSerial(path, 6, false, 2, 0, &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateSerial(path, 6, false, 0, 2, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(nullptr, 6, false, 0, 0, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(path, 6, false, 0, 0, nullptr), aErrResource);
    // A missing device gives aErrNotFound, but an over-long path fails as aErrIO.
    EXPECT_EQ(aStream_CreateSerial("/dev/qx-no-such-port", 6, false, 0, 0, &stream), aErrNotFound);
    EXPECT_EQ(aStream_CreateSerial(std::string(5000, 'p').c_str(), 6, false, 0, 0, &stream),
              aErrIO);
    EXPECT_EQ(stream, nullptr);

    // Something that opens but is no terminal cannot be configured.
    const std::string file = (std::filesystem::temp_directory_path() / "qx-serial-file").string();
    // A regular file opens but cannot take terminal settings, which also yields aErrIO.
    std::ofstream(file) << "x";
    EXPECT_EQ(aStream_CreateSerial(file.c_str(), 6, false, 0, 0, &stream), aErrIO);
    EXPECT_EQ(stream, nullptr);

    // The same checks guard the framed port.
    EXPECT_EQ(aStream_CreateSerial_Packetized(path, 6, false, 2, 0, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial_Packetized(nullptr, 6, false, 0, 0, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial_Packetized("/dev/qx-no-such-port", 6, false, 0, 0, &stream),
              aErrNotFound);
    EXPECT_EQ(aStream_CreateSerial_Packetized(file.c_str(), 6, false, 0, 0, &stream), aErrIO);
    EXPECT_EQ(stream, nullptr);
    std::filesystem::remove(file);
}

// The port is opened by a child process without privileges (the superuser
// may open anything), which reports the result as its exit status.
TEST(SerialCreate, PermissionDenied) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Mode 0600 leaves the slave open only to its owner.
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As root, the child switches to another group and user, the group first because it could
        // no longer change its group after giving up root; exit 100 means that switch failed, and
        // 101 means a stream opened although it should not have.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(100);
        }
        aStreamRef stream = nullptr;
        const aErr result = aStream_CreateSerial(pty.slavePath().c_str(), 6, false, 0, 0, &stream);
        _exit(stream == nullptr ? static_cast<int>(result) : 101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) {
        GTEST_SKIP() << "cannot drop privileges here";
    }
    // Otherwise the exit status is the aErr that the create returned.
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(aErrPermission));
}

TEST(SerialCreate, BaudIndices) {
    // Index n selects expected[n]: 6 gives B115200, as the SerialPort fixture expects, and 7 gives
    // B230400, as CobsPort expects.
    const speed_t expected[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    for (uint32_t index = 0; index < 8; ++index) {
        aStreamRef stream = nullptr;
        ASSERT_EQ(aStream_CreateSerial(pty.slavePath().c_str(), index, false, 0, 0, &stream),
                  aErrNone);
        const termios settings = SettingsOf(pty.slave());
        EXPECT_EQ(cfgetospeed(&settings), expected[index]) << index;
        EXPECT_EQ(cfgetispeed(&settings), expected[index]) << index;
        aStream_Destroy(&stream);
    }
}

TEST(SerialCreate, ParitySevenBitsTwoStops) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.slavePath().c_str(), 2, true, 1, 1, &stream), aErrNone);
    // A pty always reports 8 bits without parity, whatever was asked, so
    // only the stop bits and the parity-error setting can be read back.
    const termios settings = SettingsOf(pty.slave());
    EXPECT_NE(settings.c_cflag & CSTOPB, 0u);
    EXPECT_NE(settings.c_iflag & IGNPAR, 0u);
    EXPECT_EQ(settings.c_cflag & PARODD, 0u);
    aStream_Destroy(&stream);
}

// ---- A serial stream on the slave; the test holds the master

class SerialPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        // Captured before the stream opens, as the reference that closing must restore.
        before_ = SettingsOf(pty_.slave());
        ASSERT_EQ(aStream_CreateSerial(pty_.slavePath().c_str(), 6, false, 0, 0, &stream_),
                  aErrNone);
    }
    void TearDown() override { aStream_Destroy(&stream_); }

    qxtest::PtyPair pty_;
    termios before_{};
    aStreamRef stream_ = nullptr;
};

TEST_F(SerialPort, RawEightNOneAndRestoredOnClose) {
    const termios settings = SettingsOf(pty_.slave());
    ExpectRaw(settings);
    Expect8N1(settings);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B115200));
    // A pty that started out raw would make the restoration check below prove nothing.
    ASSERT_NE(before_.c_lflag & ICANON, 0u) << "a new pty starts cooked";

    EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    const termios after = SettingsOf(pty_.slave());
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_oflag, before_.c_oflag);
    EXPECT_EQ(after.c_cflag, before_.c_cflag);
}

// Every byte value passes untouched both ways: no echo, no line editing, no
// signal characters, no flow control, no newline translation.
TEST_F(SerialPort, EveryByteValueBothWays) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<uint8_t>(i);
    }
    // Master to stream first, then stream to master, with each byte value from 0 to 255 in order.
    ASSERT_TRUE(pty_.Send(all));
    EXPECT_EQ(qxtest::ReadBytes(stream_, all.size(), kPatience), all);
    EXPECT_EQ(aStream_Write(stream_, all.data(), all.size()), aErrNone);
    EXPECT_EQ(pty_.Receive(all.size(), kPatience), all);
    // Byte 13, the carriage-return code, is sent alone because output translation could change it.
    EXPECT_EQ(aStream_Write(stream_, all.data() + 13, 1), aErrNone);  // put
    EXPECT_EQ(pty_.Receive(1, kPatience), Bytes{13});
    // Anything still arriving within kQuiet would be echo or translated output.
    EXPECT_TRUE(pty_.Drain(kQuiet).empty()) << "echoed or translated";
}

TEST_F(SerialPort, HangUpIsAnErrorAndDoesNotSpin) {
    // Closing the master hangs up the slave: reads and writes then fail with aErrIO, and the
    // reader loop's CPU share over 500 ms must stay under 0.20.
    pty_.CloseMaster();
    EXPECT_EQ(qxtest::ReadOne(stream_, kPatience).result, aErrIO);
    EXPECT_LT(qxtest::ReaderLoopCpuShare(stream_, 500ms), 0.20);
    const uint8_t byte = 1;
    EXPECT_EQ(aStream_Write(stream_, &byte, 1), aErrIO);
}

// ---- The framed stream over the pty

using qxtest::FrameOf;

// Every third data byte, starting with the first, is zero, so the framing has to encode zeros; the
// rest are 0x80 plus their index, e.g. a length of 4 gives {address, 4, 0x00, 0x81, 0x82, 0x00}.
Bytes PacketOf(uint8_t address, size_t dataLength) {
    Bytes packet = {address, static_cast<uint8_t>(dataLength)};
    for (size_t i = 0; i < dataLength; ++i) {
        packet.push_back(static_cast<uint8_t>(i % 3 == 0 ? 0 : 0x80 + i));
    }
    return packet;
}

class CobsPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        ASSERT_EQ(
            aStream_CreateSerial_Packetized(pty_.slavePath().c_str(), 7, false, 0, 0, &stream_),
            aErrNone);
    }
    void TearDown() override { aStream_Destroy(&stream_); }

    qxtest::PtyPair pty_;
    aStreamRef stream_ = nullptr;
};

TEST_F(CobsPort, OpensRawEightNOne) {
    const termios settings = SettingsOf(pty_.slave());
    ExpectRaw(settings);
    Expect8N1(settings);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B230400));
}

TEST_F(CobsPort, EmptyPacketExampleBothWays) {
    const Bytes packet = {0x04, 0x00};
    EXPECT_EQ(aStream_Write(stream_, packet.data(), packet.size()), aErrNone);
    // The exact frame on the wire both ways, ending in the zero delimiter.
    EXPECT_EQ(pty_.Receive(5, kPatience), (Bytes{0x02, 0x04, 0x02, 0x3B, 0x00}));

    ASSERT_TRUE(pty_.Send({0x02, 0x04, 0x02, 0x3B, 0x00}));
    EXPECT_EQ(qxtest::ReadBytes(stream_, 2, kPatience), packet);
}

TEST_F(CobsPort, CorruptFrameDroppedNextDelivered) {
    Bytes bad = FrameOf({0x04, 0x02, 0x11, 0x22});
    bad[bad.size() - 2] ^= 0x01;  // the CRC
    const Bytes good = {0x06, 0x01, 0x33};
    ASSERT_TRUE(pty_.Send(bad));
    ASSERT_TRUE(pty_.Send(FrameOf(good)));
    // The corrupt frame costs one aErrPacket read; the next frame still arrives whole.
    EXPECT_EQ(qxtest::ReadOne(stream_, kPatience).result, aErrPacket);
    EXPECT_EQ(qxtest::ReadBytes(stream_, good.size(), kPatience), good);
}

TEST_F(CobsPort, FullPacketsCrossLongerFramesDoNot) {
    const Bytes full = PacketOf(0x04, 28);
    EXPECT_EQ(aStream_Write(stream_, full.data(), full.size()), aErrNone);
    // 28 data bytes make a 30-byte packet and a 33-byte frame; with 29 data bytes the frame is 34
    // bytes, too long to be accepted.
    EXPECT_EQ(pty_.Receive(33, kPatience), FrameOf(full));
    ASSERT_TRUE(pty_.Send(FrameOf(full)));
    EXPECT_EQ(qxtest::ReadBytes(stream_, full.size(), kPatience), full);

    // A frame longer than any packet's is dropped, and the next one arrives.
    ASSERT_EQ(FrameOf(PacketOf(0x04, 29)).size(), 34u);
    ASSERT_TRUE(pty_.Send(FrameOf(PacketOf(0x04, 29))));
    ASSERT_TRUE(pty_.Send(FrameOf({0x08, 0x00})));
    // The oversized frame shows up as one aErrPacket read, and then the following two-byte packet
    // arrives.
    EXPECT_EQ(qxtest::ReadOne(stream_, kPatience).result, aErrPacket);
    EXPECT_EQ(qxtest::ReadBytes(stream_, 2, kPatience), (Bytes{0x08, 0x00}));
}

TEST_F(CobsPort, IdleReaderDoesNotSpin) {
    // Over a second of idling, the reader loop must stay under 0.20 of a CPU, and a frame sent
    // afterwards must still be read.
    EXPECT_LT(qxtest::ReaderLoopCpuShare(stream_, 1000ms), 0.20);
    ASSERT_TRUE(pty_.Send(FrameOf({0x0A, 0x00})));
    EXPECT_EQ(qxtest::ReadBytes(stream_, 2, kPatience), (Bytes{0x0A, 0x00}));
}

// The framed stream passes a vanished port's error on, so that the link
// notices at once; and a reader that goes on reading does not spin.
TEST_F(CobsPort, HungUpPortIsAnErrorAndDoesNotSpin) {
    pty_.CloseMaster();
    // The hang-up surfaces as aErrIO on the next read, not as silence.
    EXPECT_EQ(qxtest::ReadOne(stream_, kPatience).result, aErrIO);
    EXPECT_LT(qxtest::ReaderLoopCpuShare(stream_, 500ms), 0.20);
}

}  // namespace
