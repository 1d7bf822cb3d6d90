/*
 * Wraps a qxusb driver record as an aStream. aStream_CreateUSB opens the module and passes the
 * record to aStream_Create as the reference that every callback receives. Each callback first
 * checks the record through sValid.
 */
#include "unix/aStreamUSB.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "unix/qxusb.h"

// Marks a live record; sUSBDelete zeroes it before the record is freed.
#define aSTREAMUSB_CHECK 0xDEAD

namespace {

typedef struct aStreamUSB {
    uint32_t serialNumber;
    qxusb* driver;  // owned
    uint16_t check;
} aStreamUSB;

// Returns the record only when it is non-null and still carries the check value, otherwise null.
aStreamUSB* sValid(void* reference) {
    aStreamUSB* record = static_cast<aStreamUSB*>(reference);
    return record != nullptr && record->check == aSTREAMUSB_CHECK ? record : nullptr;
}

// A get that brings no byte takes at least aSTREAM_IDLE_WAIT_MS, so that a
// reader polling a broken or stalling module does not spin.
aErr sUSBGet(uint8_t* byte, void* reference) {
    aStreamUSB* record = sValid(reference);
    if (record == nullptr) {
        return aErrParam;
    }
    const auto start = std::chrono::steady_clock::now();
    const aErr result = qxusb_get_from_device(record->driver, byte);
    if (result != aErrNone) {
        const auto least = start + std::chrono::milliseconds(aSTREAM_IDLE_WAIT_MS);
        // When the driver already took longer than the idle wait, no sleep is added; otherwise the
        // failed call is padded out to that wait.
        if (std::chrono::steady_clock::now() < least) {
            std::this_thread::sleep_until(least);
        }
    }
    return result;
}

aErr sUSBWrite(const uint8_t* bytes, size_t count, void* reference) {
    aStreamUSB* record = sValid(reference);
    if (record == nullptr) {
        return aErrParam;
    }
    return qxusb_write_to_device(record->driver, bytes, count);
}

aErr sUSBWait(uint32_t timeoutMs, void* reference) {
    aStreamUSB* record = sValid(reference);
    // An invalid reference returns aErrNone at once, so the caller moves straight on to get.
    return record != nullptr ? qxusb_wait_for_input(record->driver, timeoutMs) : aErrNone;
}

void sUSBWake(void* reference) {
    aStreamUSB* record = sValid(reference);
    if (record != nullptr) {
        qxusb_wake(record->driver);
    }
}

aErr sUSBPut(const uint8_t* byte, void* reference) {
    return sUSBWrite(byte, 1, reference);
}

aErr sUSBDelete(void* reference) {
    aStreamUSB* record = sValid(reference);
    if (record == nullptr) {
        return aErrParam;
    }
    // A failed close returns its error and leaves the record and its check intact, so deletion can
    // be tried again.
    const aErr closed = qxusb_close_quillarex_device(record->driver);
    if (closed != aErrNone) {
        return closed;
    }
    qxusb_destroy(&record->driver);
    record->check = 0;
    delete record;
    return aErrNone;
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream) {
    if (serialNumber == 0 || stream == nullptr) {
        return aErrParam;
    }
    *stream = nullptr;
    // Kernel mode is chosen when the kernel driver's device node for this serial exists.
    const uint32_t mode =
        qxusb_is_kernel_driver_installed(serialNumber) ? QXUSB_MODE_KERNEL : QXUSB_MODE_LIBUSB;
    aStreamUSB* record = new (std::nothrow) aStreamUSB();
    if (record == nullptr) {
        return aErrMemory;
    }
    record->serialNumber = serialNumber;
    record->check = aSTREAMUSB_CHECK;
    char serialText[16];
    // Eight upper-case hex digits, zero-padded: serial 0x1A2B becomes "00001A2B".
    snprintf(serialText, sizeof serialText, "%08X", serialNumber);
    record->driver = qxusb_create_usb(mode);
    if (record->driver == nullptr) {
        delete record;
        return aErrResource;
    }
    const aErr opened = qxusb_open_quillarex_device(record->driver, serialText);
    if (opened != aErrNone) {
        qxusb_destroy(&record->driver);
        delete record;
        return opened;
    }
    // Each failure from here undoes the earlier steps in reverse order, leaving *stream null.
    aStreamRef created = aStream_Create(sUSBGet, sUSBPut, sUSBWrite, sUSBDelete, record);
    if (created == nullptr) {
        qxusb_close_quillarex_device(record->driver);
        qxusb_destroy(&record->driver);
        delete record;
        return aErrMemory;
    }
    // Routes the stream's wait and wake to the driver through sUSBWait and sUSBWake.
    aStream_SetWaitProcs(created, sUSBWait, sUSBWake);
    *stream = created;
    return aErrNone;
}
