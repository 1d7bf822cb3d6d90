// USB streams through the real libusb: simulated devices in a umockdev
// testbed, with the module simulator behind their bulk endpoints.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "support/pty_pair.h"
#include "unit/usb_support.h"
#include "unix/aStreamUSB.h"

using usbtest::Ask;
using usbtest::Bytes;
using usbtest::ReadWithin;

namespace {

// Tests that add a device with the default spec open it by this number, so that spec's serial
// string must name 0x2A; the driver layer is given the same number as the eight hex digits
// "0000002A".
const uint32_t kSerial = 0x0000002A;
// The module at address 4 answers each of these with just its address and a zero length, the {4,
// 0} that the tests expect.
const Bytes kSync = {0xAD, 0x00};
// UEI get of the system entity's serial number option, to the module at 4.
const Bytes kGetSerial = {4, 3, 3, 0x40 | 9, 0x20};

// Devices come in two kinds below: those from startSim and plugModule, which the module simulator
// answers, and bare ones from bed_->add, whose IN data a test feeds by hand and whose OUT data it
// inspects.
class UsbStream : public usbtest::UsbBed {};

TEST_F(UsbStream, CarriesTheSyncExchangeAndAGetToTheModule) {
    startSim({"serial=0000002A,address=4,model=17"});
    usbsim::Device& device = plugModule(kSerial);

    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(device.claimed());

    // Each sync in the run must get its own answer; a missing or doubled reply would shift every
    // later comparison, including the get that follows.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Ask(stream, kSync), (Bytes{4, 0})) << "sync request " << i;
    }
    // Seven bytes follow the address and length: 3, then 9 with the 0x40 bit gone, a zero, then
    // the serial number most significant byte first, 00 00 00 2A, which is kSerial.
    EXPECT_EQ(Ask(stream, kGetSerial), (Bytes{4, 7, 3, 9, 0, 0x00, 0x00, 0x00, 0x2A}));

    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_EQ(stream, nullptr);
    EXPECT_FALSE(device.claimed());
    // A single release shows that destroy gives the interface back once and no other path releases
    // it again.
    EXPECT_EQ(device.releases(), 1);
}

TEST_F(UsbStream, ParametersAndModulesThatAreNotThere) {
    // The value starts out non-null so that the not-found cases can show that a failing create
    // clears the out pointer rather than leaving it as it was.
    aStreamRef stream = reinterpret_cast<aStreamRef>(0x1);
    // Serial number zero and a null out pointer are both refused as parameter errors before the
    // bus is searched.
    EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(kSerial, nullptr), aErrParam);

    EXPECT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNotFound) << "empty bus";
    EXPECT_EQ(stream, nullptr);

    usbsim::DeviceSpec other;
    other.serial = "0000002B";
    bed_->add(other);
    // A device whose serial string differs by one digit is not taken, so the match is on the full
    // serial number.
    EXPECT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNotFound) << "another module only";
    EXPECT_EQ(stream, nullptr);
}

// Devices that carry the wanted serial number but cannot be used, or are no
// modules at all.
TEST_F(UsbStream, OpenFailuresByDevice) {
    // shape edits a default spec before it is added, claimError is handed to the simulated device
    // as the result of its interface claim (0 lets the claim succeed), and expected is what the
    // create must return.
    struct Case {
        const char* what;
        void (*shape)(usbsim::DeviceSpec&);
        int claimError;
        aErr expected;
    };
    // EBUSY and ENODEV on the claim both come back as aErrBusy, any other claim error as
    // aErrUnknown; a wrong subclass or a missing endpoint gives aErrConfiguration, while a product
    // id with bit 15 set or a foreign vendor makes the device count as no module, so aErrNotFound.
    const Case cases[] = {
        {"interface claimed elsewhere", [](usbsim::DeviceSpec&) {}, EBUSY, aErrBusy},
        {"vanished while claiming", [](usbsim::DeviceSpec&) {}, ENODEV, aErrBusy},
        {"claim refused otherwise", [](usbsim::DeviceSpec&) {}, EIO, aErrUnknown},
        {"no vendor-specific data interface",
         [](usbsim::DeviceSpec& s) { s.interfaceSubClass = 0x00; }, 0, aErrConfiguration},
        {"no OUT endpoint", [](usbsim::DeviceSpec& s) { s.withOutEndpoint = false; }, 0,
         aErrConfiguration},
        {"no IN endpoint", [](usbsim::DeviceSpec& s) { s.withInEndpoint = false; }, 0,
         aErrConfiguration},
        {"product id with bit 15 set", [](usbsim::DeviceSpec& s) { s.product = 0x8000; }, 0,
         aErrNotFound},
        {"another vendor", [](usbsim::DeviceSpec& s) { s.vendor = QX_USB_VENDOR_ID + 1; }, 0,
         aErrNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts on an empty bed, so the devices of earlier cases cannot be found in its
        // place.
        freshBed();
        usbsim::DeviceSpec spec;
        c.shape(spec);
        usbsim::Device& device = bed_->add(spec);
        device.setClaimError(c.claimError);
        aStreamRef stream = nullptr;
        EXPECT_EQ(aStream_CreateUSB(kSerial, &stream), c.expected);
        EXPECT_EQ(stream, nullptr);
        // Whatever the failure, the interface must not be left claimed.
        EXPECT_FALSE(device.claimed());
    }
}

// A busy module is not skipped in favour of a later one: the search ends at
// the first device with the serial number.
TEST_F(UsbStream, BusyModuleCanBeOpenedOnceFreed) {
    usbsim::Device& device = bed_->add({});
    device.setBusy(true);
    aStreamRef stream = nullptr;
    EXPECT_EQ(aStream_CreateUSB(kSerial, &stream), aErrBusy);
    // No context reset comes between the two creates, so a busy failure leaves nothing behind that
    // would block the retry.
    device.setBusy(false);
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST_F(UsbStream, WritesAreCutIntoChunksOfTheEndpointSizeAndNever512) {
    struct Case {
        uint16_t maxPacket;
        size_t bytes;
        std::vector<size_t> transfers;
    };
    // With a 512-byte endpoint the chunk is 511, so 1024 bytes go as 511 + 511 + 2; with a 64-byte
    // endpoint full chunks of 64 are allowed, so 150 bytes go as 64 + 64 + 22.
    const Case cases[] = {
        {512, 1024, {511, 511, 2}},
        {512, 511, {511}},
        {64, 150, {64, 64, 22}},
        {64, 28, {28}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, max packet " << c.maxPacket);
        freshBed();
        usbsim::DeviceSpec spec;
        spec.outMaxPacket = c.maxPacket;
        usbsim::Device& device = bed_->add(spec);
        aStreamRef stream = nullptr;
        ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
        // The values i * 7 + 1 wrap modulo 256, so a dropped, doubled or reordered chunk changes
        // outBytes.
        Bytes data(c.bytes);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        EXPECT_EQ(aStream_Write(stream, data.data(), data.size()), aErrNone);
        // The sizes of the separate OUT transfers are checked first, then their bytes joined in
        // order.
        EXPECT_EQ(device.outTransferSizes(), c.transfers);
        EXPECT_EQ(device.outBytes(), data);
        EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    }
}

TEST_F(UsbStream, ReadsHandOutOneTransferByteByByte) {
    usbsim::Device& device = bed_->add({});
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    Bytes sent(300);
    for (size_t i = 0; i < sent.size(); ++i) {
        // Values run 255 down to 0 and wrap back to 255 at i = 256; the bytes are not all
        // distinct, but their order is still checked.
        sent[i] = static_cast<uint8_t>(255 - i);
    }
    device.feedIn(sent);
    Bytes got;
    ASSERT_EQ(ReadWithin(stream, got, sent.size()), aErrNone);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// An idle module: the read waits for the transfer's time-out and reports no
// byte, without an error.
TEST_F(UsbStream, IdleReadWaitsAndReportsNoByte) {
    bed_->add({});
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    uint8_t byte = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Only a lower bound: the read must have spent most of its transfer time-out waiting rather
    // than returning at once.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// A reader waits in libusb's event handling with a transfer in flight: it
// sleeps until bytes come, a wake comes (from another thread, or one given
// before the wait) or the module leaves, and each ends the wait at once.
TEST_F(UsbStream, WaitSleepsUntilBytesWakeOrRemoval) {
    usbsim::Device& device = bed_->add({});
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    // Runs aStream_Wait on its own thread and yields its result with the time it took; a future
    // from std::async blocks in its destructor until the task ends, so each one here is taken with
    // get before it is replaced.
    const auto timedWait = [stream](uint32_t timeoutMs) {
        return std::async(std::launch::async, [stream, timeoutMs] {
            const auto start = std::chrono::steady_clock::now();
            const aErr result = aStream_Wait(stream, timeoutMs);
            return std::make_pair(result, std::chrono::steady_clock::now() - start);
        });
    };

    auto sleeper = timedWait(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    aStream_Wake(stream);
    auto ended = sleeper.get();
    EXPECT_EQ(ended.first, aErrNotReady);
    // Ten milliseconds short of the 300 ms sleep, so a wait that returned at once would fail here
    // rather than pass.
    EXPECT_GE(ended.second, std::chrono::milliseconds(290)) << "a wait must sleep";
    EXPECT_LT(ended.second, std::chrono::milliseconds(1000));

    // No wait is pending when this wake is given; it must be kept and end the next wait early.
    aStream_Wake(stream);
    ended = timedWait(5000).get();
    EXPECT_EQ(ended.first, aErrNotReady) << "a wake given before the wait";
    EXPECT_LT(ended.second, std::chrono::milliseconds(700));

    // A wake also cuts the get's own wait short.
    auto reader = std::async(std::launch::async, [stream] {
        const auto start = std::chrono::steady_clock::now();
        uint8_t byte = 0;
        const aErr result = aStream_Read(stream, &byte, 1);
        return std::make_pair(result, std::chrono::steady_clock::now() - start);
    });
    // The read needs time to enter its own wait before the wake arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    aStream_Wake(stream);
    ended = reader.get();
    EXPECT_EQ(ended.first, aErrNotReady);
    EXPECT_LT(ended.second, std::chrono::milliseconds(700));

    sleeper = timedWait(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    device.feedIn({'x', 'y', 'z'});
    ended = sleeper.get();
    EXPECT_EQ(ended.first, aErrNone);
    EXPECT_LT(ended.second, std::chrono::milliseconds(1000));
    Bytes got;
    ASSERT_EQ(ReadWithin(stream, got, 1), aErrNone);
    EXPECT_EQ(got, Bytes{'x'});
    // The rest came in the same transfer: ready at once, in order.
    EXPECT_EQ(timedWait(5000).get().first, aErrNone);
    ASSERT_EQ(ReadWithin(stream, got, 2), aErrNone);
    EXPECT_EQ(got, (Bytes{'y', 'z'}));
    // The buffer is empty again, so even a short wait reports nothing ready.
    EXPECT_EQ(aStream_Wait(stream, 50), aErrNotReady);

    sleeper = timedWait(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bed_->remove(device);
    ended = sleeper.get();
    EXPECT_EQ(ended.first, aErrNone) << "the failed transfer is for get to report";
    EXPECT_LT(ended.second, std::chrono::milliseconds(1000));
    const auto start = std::chrono::steady_clock::now();
    uint8_t byte = 0;
    aErr e = aErrNone;
    // A read after removal can come back not ready a few times before the error shows; ten tries
    // bound the loop.
    for (int tries = 0; tries < 10 && (e = aStream_Read(stream, &byte, 1)) == aErrNotReady;) {
        ++tries;
    }
    EXPECT_EQ(e, aErrIO);
    // The hidden failures must not each cost a transfer time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// Destroying a stream whose transfer waits in flight cancels it and gives
// the interface back at once; nothing the module sends later is taken.
TEST_F(UsbStream, DestroyWithATransferInFlightIsPrompt) {
    usbsim::Device& device = bed_->add({});
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    // The short wait puts an IN transfer in flight, which destroy must cancel rather than wait
    // out.
    EXPECT_EQ(aStream_Wait(stream, 100), aErrNotReady);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    // Well under the second-long wait of an idle read, so the transfer was cancelled, not left to
    // time out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_FALSE(device.claimed());

    // The next user reads what the module sends from then on.
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    // Fed only after the new stream opened, so this byte can reach no one but the new stream's
    // transfer.
    device.feedIn({0x42});
    Bytes got;
    ASSERT_EQ(ReadWithin(stream, got, 1), aErrNone);
    EXPECT_EQ(got, Bytes{0x42});
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// The driver layer's error tolerance, seen through its record.
class UsbDriver : public usbtest::UsbBed {
  protected:
    qxusb* openDriver() {
        qxusb* record = qxusb_create_usb(QXUSB_MODE_LIBUSB);
        // These checks are EXPECT, not ASSERT, so the record is handed back even if opening it
        // failed.
        EXPECT_NE(record, nullptr);
        EXPECT_EQ(record->state, uint32_t(QXUSB_STATE_CREATED));
        EXPECT_EQ(qxusb_open_quillarex_device(record, "0000002A"), aErrNone);
        EXPECT_EQ(record->state, uint32_t(QXUSB_STATE_READY));
        return record;
    }
};

TEST_F(UsbDriver, FourFailedReadsAreHiddenAndTheFifthFailsForGood) {
    usbsim::Device& device = bed_->add({});
    qxusb* record = openDriver();
    uint8_t byte = 0;

    // The next five IN transfers fail with -EPROTO: the first four come back not ready with the
    // record still ready, and the fifth fails it.
    device.failIn(5, -EPROTO);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(qxusb_get_from_device(record, &byte), aErrNotReady) << "hidden error " << i;
        EXPECT_EQ(record->state, uint32_t(QXUSB_STATE_READY));
    }
    EXPECT_EQ(qxusb_get_from_device(record, &byte), aErrIO);
    EXPECT_EQ(record->state, uint32_t(QXUSB_STATE_FAILED));

    // The module answers again, but the record stays failed.
    device.feedIn({0x11, 0x22});
    // Once failed, the record answers aErrIO to reads and writes alike, and nothing is sent to the
    // device.
    EXPECT_EQ(qxusb_get_from_device(record, &byte), aErrIO);
    const uint8_t packet[] = {0xAD, 0x00};
    EXPECT_EQ(qxusb_write_to_device(record, packet, sizeof packet), aErrIO);
    EXPECT_TRUE(device.outBytes().empty());

    EXPECT_EQ(qxusb_close_quillarex_device(record), aErrNone);
    EXPECT_EQ(record->state, uint32_t(QXUSB_STATE_CLOSED));
    // After close, reads and writes give aErrConnection instead of aErrIO.
    EXPECT_EQ(qxusb_get_from_device(record, &byte), aErrConnection);
    EXPECT_EQ(qxusb_write_to_device(record, packet, sizeof packet), aErrConnection);
    // Destroy clears the caller's pointer.
    EXPECT_EQ(qxusb_destroy(&record), aErrNone);
    EXPECT_EQ(record, nullptr);
}

TEST_F(UsbDriver, AGoodReadEndsTheRunOfErrors) {
    usbsim::Device& device = bed_->add({});
    qxusb* record = openDriver();
    uint8_t byte = 0;

    device.failIn(3, -EPROTO);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(qxusb_get_from_device(record, &byte), aErrNotReady);
    }
    device.feedIn({0x5A});
    EXPECT_EQ(qxusb_get_from_device(record, &byte), aErrNone);
    EXPECT_EQ(byte, 0x5A);

    // Three failures, a good read, then four more are all hidden: the good read resets the count,
    // so failures add up only while they run unbroken.
    device.failIn(4, -EPROTO);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(qxusb_get_from_device(record, &byte), aErrNotReady) << "hidden again " << i;
    }
    device.feedIn({0x5B});
    EXPECT_EQ(qxusb_get_from_device(record, &byte), aErrNone);
    EXPECT_EQ(byte, 0x5B);
    EXPECT_EQ(record->state, uint32_t(QXUSB_STATE_READY));
    EXPECT_EQ(qxusb_destroy(&record), aErrNone);
}

TEST_F(UsbDriver, AStalledInEndpointIsClearedAndIsNoError) {
    usbsim::Device& device = bed_->add({});
    qxusb* record = openDriver();
    uint8_t byte = 0;
    device.failIn(6, -EPIPE);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(qxusb_get_from_device(record, &byte), aErrNotReady);
    }
    // Six stalls, more than the four failures that would otherwise be hidden, still leave the
    // record ready, and each stall costs one clear-halt.
    EXPECT_EQ(device.clearHalts(), 6);
    EXPECT_EQ(record->state, uint32_t(QXUSB_STATE_READY));
    EXPECT_EQ(qxusb_destroy(&record), aErrNone);
}

TEST_F(UsbDriver, AWriteGivesUpAfterTenFailedTransfers) {
    usbsim::Device& device = bed_->add({});
    qxusb* record = openDriver();
    const uint8_t packet[] = {0xAD, 0x00};
    // Ten failed OUT transfers make the write give up; with nine the tenth attempt succeeds, and
    // the device shows the two bytes only once, so failed attempts leave no bytes behind.
    device.failOut(10, -EPROTO);
    EXPECT_EQ(qxusb_write_to_device(record, packet, sizeof packet), aErrWrite);
    device.failOut(9, -EPROTO);
    EXPECT_EQ(qxusb_write_to_device(record, packet, sizeof packet), aErrNone);
    EXPECT_EQ(device.outBytes(), (Bytes{0xAD, 0x00}));
    EXPECT_EQ(qxusb_destroy(&record), aErrNone);
}

TEST_F(UsbDriver, ModeAndStateChecks) {
    qxusb* kernel = qxusb_create_usb(QXUSB_MODE_KERNEL);
    qxusb* usb = qxusb_create_usb(QXUSB_MODE_LIBUSB);
    uint8_t byte = 0;
    // Each open call refuses a record made for the other mode.
    EXPECT_EQ(qxusb_open_quillarex_USBlib_device(kernel, "0000002A"), aErrMode);
    EXPECT_EQ(qxusb_open_quillarex_kernel_device(usb, "0000002A"), aErrMode);
    // A record that was created but never opened answers not ready, where a closed one answers
    // aErrConnection.
    EXPECT_EQ(qxusb_get_from_device(usb, &byte), aErrNotReady) << "created, not opened";
    // With nothing open, closing a libusb record gives aErrMode while closing a kernel record
    // succeeds.
    EXPECT_EQ(qxusb_close_quillarex_device(usb), aErrMode) << "nothing open";
    EXPECT_EQ(qxusb_close_quillarex_device(kernel), aErrNone) << "nothing open";
    EXPECT_EQ(qxusb_destroy(&kernel), aErrNone);
    EXPECT_EQ(qxusb_destroy(&usb), aErrNone);
    // The first destroy cleared usb, so this call gets a null record, and a null pointer to a
    // record is refused the same way.
    EXPECT_EQ(qxusb_destroy(&usb), aErrParam);
    EXPECT_EQ(qxusb_destroy(nullptr), aErrParam);
}

// A module that leaves the bus and comes back: the old stream fails, a new
// libusb context finds the module again.
TEST_F(UsbStream, ModuleThatDisappearsAndComesBack) {
    startSim({"serial=0000002A,address=4"});
    usbsim::Device& first = plugModule(kSerial);
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    EXPECT_EQ(Ask(stream, kSync), (Bytes{4, 0}));

    bed_->remove(first);
    uint8_t byte;
    aErr e = aErrNone;
    int hidden = 0;
    // The read comes first in the condition, so e always holds the last result and hidden counts
    // the not-ready reads before it.
    while ((e = aStream_Read(stream, &byte, 1)) == aErrNotReady && hidden < 10) {
        hidden++;
    }
    EXPECT_EQ(e, aErrIO);
    // Four hidden reads, as in the driver tests, and the fifth reports the loss.
    EXPECT_EQ(hidden, 4);
    aStream_Destroy(&stream);

    // The shared libusb context is dropped; with the module gone, the next create still finds
    // nothing.
    Quillarex_libusb_exit();
    EXPECT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNotFound);
    Quillarex_libusb_exit();
    Quillarex_libusb_exit();  // twice in a row is harmless

    usbsim::Device& again = plugModule(kSerial);
    // This create works on a fresh context, and that context finds the module that was plugged in
    // again.
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    EXPECT_TRUE(again.claimed());
    EXPECT_EQ(Ask(stream, kSync), (Bytes{4, 0}));
    EXPECT_EQ(Ask(stream, kGetSerial), (Bytes{4, 7, 3, 9, 0, 0x00, 0x00, 0x00, 0x2A}));
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// The kernel driver's character device, when present, is used instead of
// libusb, even while the module is also visible to libusb. Here the device
// node is a pseudo-terminal inside the testbed's /dev.
TEST_F(UsbStream, KernelDriverDeviceIsPreferred) {
    usbsim::DeviceSpec spec;
    spec.serial = "0000ABCD";
    usbsim::Device& device = bed_->add(spec);
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Raw mode with VMIN and VTIME at zero, so the slave neither echoes nor edits bytes and its
    // reads return at once with what is there.
    termios raw;
    ASSERT_EQ(tcgetattr(pty.slave(), &raw), 0);
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &raw), 0);
    // The node is named after the serial number as eight hex digits, so 0xABCD finds it and 0xABCE
    // does not.
    const std::string node = bed_->devPath("quillarex.0000ABCD");
    ASSERT_EQ(symlink(pty.slavePath().c_str(), node.c_str()), 0);
    EXPECT_TRUE(qxusb_is_kernel_driver_installed(0xABCD));
    EXPECT_FALSE(qxusb_is_kernel_driver_installed(0xABCE));

    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0xABCD, &stream), aErrNone);
    // No interface claim was made, so the stream went to the character device, not libusb.
    EXPECT_EQ(device.claims(), 0);
    EXPECT_EQ(aStream_Write(stream, kGetSerial.data(), kGetSerial.size()), aErrNone);
    EXPECT_EQ(pty.Receive(kGetSerial.size(), std::chrono::milliseconds(2000)), kGetSerial);
    // The reader sleeps on the driver's descriptor: a wake or bytes end it.
    aStream_Wake(stream);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_Wait(stream, 5000), aErrNotReady);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // Bytes from the master side end the reader's wait with data ready, and a read then hands them
    // out.
    ASSERT_TRUE(pty.Send({4, 0}));
    EXPECT_EQ(aStream_Wait(stream, 5000), aErrNone);
    Bytes got;
    EXPECT_EQ(ReadWithin(stream, got, 2), aErrNone);
    EXPECT_EQ(got, (Bytes{4, 0}));
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    // Nothing reached the USB OUT endpoint; everything the stream wrote went to the character
    // device.
    EXPECT_TRUE(device.outBytes().empty());
}

}  // namespace

int main(int argc, char** argv) {
    // Called before gtest parses the arguments, with argc and argv as the program got them.
    usbsim::ReexecUnderPreload(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
