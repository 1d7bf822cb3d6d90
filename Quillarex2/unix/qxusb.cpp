/*
 * Implements the driver record behind USB streams with two back ends chosen by the record's mode.
 * The kernel back end reads and writes a device node, using poll to wait. The libusb back end
 * claims the module's data interface and hands out bytes one by one from readBuffer through
 * readPos and readAvail, refilling it from an in-endpoint reader when it runs dry. Its state gates
 * every transfer, and runs of I/O errors are hidden up to a limit before the record fails. The
 * public qxusb_* calls check arguments and dispatch by mode. A record is used in the order create,
 * open, get/write/wait/wake, close, destroy.
 */
#include "unix/qxusb.h"

#include <errno.h>
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/aStream.h"
#include "unix/aWaker.h"
#include "unix/qxusbIn.h"

namespace {

// The shared libusb context and the mutex that guards its creation and exit.
std::mutex sContextMutex;
// Created lazily by Quillarex_libusb_context and released only by Quillarex_libusb_exit.
libusb_context* sContext = nullptr;

// What a transfer on a record in `state` gives before it is tried:
// aErrNone when the record is ready for it.
aErr sStateResult(uint32_t state) {
    if (state == QXUSB_STATE_CLOSED) {
        return aErrConnection;
    }
    if (state == QXUSB_STATE_CREATED || state == QXUSB_STATE_OPENED) {
        return aErrNotReady;
    }
    // CLOSED gives aErrConnection; CREATED and OPENED, not yet claimed, give aErrNotReady; READY
    // gives aErrNone; FAILED and any other state give aErrIO.
    return state == QXUSB_STATE_READY ? aErrNone : aErrIO;
}

// Hides the first QXUSB_HIDDEN_IO_ERRORS consecutive I/O errors; the next one
// fails the record. Any other result ends the run of errors.
aErr _handleErrorTolerance(qxusb* record, aErr result) {
    // Any result but aErrIO, including aErrWrite and aErrNotReady, resets the run of errors.
    if (result != aErrIO) {
        record->errorCount = 0;
        return result;
    }
    // Once failed, each further I/O error passes straight through without counting.
    if (record->state == QXUSB_STATE_FAILED) {
        return aErrIO;
    }
    // fetch_add returns the count before the increment, so errors seen at counts 0 through
    // QXUSB_HIDDEN_IO_ERRORS-1 are hidden and the one after fails.
    if (record->errorCount.fetch_add(1) < QXUSB_HIDDEN_IO_ERRORS) {
        return aErrNone;
    }
    // From now on sStateResult answers aErrIO for every transfer, until a new open sets READY and
    // clears errorCount.
    record->state = QXUSB_STATE_FAILED;
    return aErrIO;
}

// Looks for the data interface and its two bulk endpoints on the device's
// configuration.
bool sFindInterface(qxusb* record, libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    // Falls back to the first configuration when the active one cannot be read.
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
        libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS) {
        return false;
    }
    bool found = false;
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            if (setting.bInterfaceClass != QX_USB_INTERFACE_CLASS ||
                setting.bInterfaceSubClass != QX_USB_INTERFACE_SUBCLASS ||
                setting.bInterfaceProtocol != QX_USB_INTERFACE_PROTOCOL) {
                continue;
            }
            // Reset for each setting, so endpoints from one setting do not carry into the next.
            uint8_t in = 0, out = 0;
            uint16_t inMax = 0, outMax = 0;
            for (uint8_t e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                if ((endpoint.bmAttributes & 0x02) == 0) {  // bulk or interrupt only
                    continue;
                }
                // The direction bit of the address separates the IN endpoint from the OUT
                // endpoint; a later endpoint of the same direction replaces an earlier one.
                if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    in = endpoint.bEndpointAddress;
                    inMax = endpoint.wMaxPacketSize;
                } else {
                    out = endpoint.bEndpointAddress;
                    outMax = endpoint.wMaxPacketSize;
                }
            }
            // The last matching setting counts.
            record->interfaceNumber = setting.bInterfaceNumber;
            record->inEndpoint = in;
            record->outEndpoint = out;
            record->inMaxPacket = inMax;
            record->outMaxPacket = outMax;
            // Only the last matching setting decides the result, so a later match lacking either
            // endpoint turns it false.
            found = in != 0 && out != 0;
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

// Empties the buffer, so the next libusb get starts a new transfer.
void sClearReadFields(qxusb* record) {
    record->readAvail = 0;
    record->readPos = record->readBuffer;
}

}  // namespace

// Initialises the context once under the mutex; a failed init leaves it null, so a later call
// tries again.
libusb_context* Quillarex_libusb_context() {
    std::lock_guard<std::mutex> lock(sContextMutex);
    if (sContext == nullptr) {
        libusb_context* context = nullptr;
        if (libusb_init(&context) == LIBUSB_SUCCESS) {
            sContext = context;
        }
    }
    return sContext;
}

libusb_context* Quillarex_libusb_init() {
    return Quillarex_libusb_context();
}

void Quillarex_libusb_exit() {
    std::lock_guard<std::mutex> lock(sContextMutex);
    if (sContext != nullptr) {
        libusb_exit(sContext);
        sContext = nullptr;
    }
}

bool is_quillarex_device(libusb_device* device) {
    libusb_device_descriptor descriptor;
    if (device == nullptr || libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) {
        return false;
    }
    // Matches the vendor id and takes only product ids whose bit 15 is clear.
    return descriptor.idVendor == QX_USB_VENDOR_ID && (descriptor.idProduct & 0x8000) == 0;
}

// Fills *descriptor from the device, then reads the serial string through the open handle; the
// result is the string length or a negative libusb error.
int qxusb_read_serial_string(libusb_device* device, libusb_device_handle* handle,
                             libusb_device_descriptor* descriptor, unsigned char* text, int size) {
    const int described = libusb_get_device_descriptor(device, descriptor);
    if (described != LIBUSB_SUCCESS) {
        return described;
    }
    return libusb_get_string_descriptor_ascii(handle, descriptor->iSerialNumber, text, size);
}

// Kernel mode leaves readPos unset, because only the libusb back end buffers reads.
qxusb* qxusb_create_usb(uint32_t mode) {
    qxusb* record = new (std::nothrow) qxusb();
    if (record == nullptr) {
        return nullptr;
    }
    record->mode = mode;
    record->state = QXUSB_STATE_CREATED;
    record->wakeFd = -1;
    if (mode == QXUSB_MODE_LIBUSB) {
        // Ensures the shared context exists before any open.
        Quillarex_libusb_context();
        record->readPos = record->readBuffer;
    }
    return record;
}

// Tears down the in-reader, the wake channel and any still-open handle, then frees the record and
// nulls the caller's pointer.
aErr qxusb_destroy(qxusb** record) {
    if (record == nullptr || *record == nullptr) {
        return aErrParam;
    }
    qxusb* r = *record;
    qxusb_in_destroy(&r->in);
    aWaker_Close(&r->wakeFd);
    if (r->handle != nullptr) {
        libusb_close(r->handle);
        r->handle = nullptr;
    }
    delete r;
    *record = nullptr;
    return aErrNone;
}

bool qxusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    snprintf(path, sizeof path, QX_USB_KERNEL_DEVICE_PREFIX "%08X", serialNumber);
    struct stat info;
    // A directory at that path does not count as the kernel driver's device.
    return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

aErr qxusb_open_quillarex_device(qxusb* record, const char* serialText) {
    if (record == nullptr || serialText == nullptr) {
        return aErrParam;
    }
    return record->mode == QXUSB_MODE_KERNEL
               ? qxusb_open_quillarex_kernel_device(record, serialText)
               : qxusb_open_quillarex_USBlib_device(record, serialText);
}

aErr qxusb_write_to_device(qxusb* record, const uint8_t* bytes, size_t count) {
    if (record == nullptr || (bytes == nullptr && count > 0)) {
        return aErrParam;
    }
    return record->mode == QXUSB_MODE_KERNEL ? qxusb_write_to_kernel_device(record, bytes, count)
                                             : qxusb_write_to_USBlib_device(record, bytes, count);
}

aErr qxusb_get_from_device(qxusb* record, uint8_t* byte) {
    if (record == nullptr || byte == nullptr) {
        return aErrParam;
    }
    return record->mode == QXUSB_MODE_KERNEL ? qxusb_get_from_kernel_device(record, byte)
                                             : qxusb_get_from_USBlib_device(record, byte);
}

aErr qxusb_close_quillarex_device(qxusb* record) {
    if (record == nullptr) {
        return aErrParam;
    }
    return record->mode == QXUSB_MODE_KERNEL ? qxusb_close_quillarex_kernel_device(record)
                                             : qxusb_close_quillarex_USBlib_device(record);
}

// Kernel back end.

aErr qxusb_open_quillarex_kernel_device(qxusb* record, const char* serialText) {
    if (record == nullptr || serialText == nullptr) {
        return aErrParam;
    }
    if (record->mode != QXUSB_MODE_KERNEL) {
        return aErrMode;
    }
    // Keeps the serial for later use, cut to fit the record's serial field.
    snprintf(record->serial, sizeof record->serial, "%s", serialText);
    char path[QXUSB_SERIAL_SIZE + 32];
    snprintf(path, sizeof path, QX_USB_KERNEL_DEVICE_PREFIX "%s", record->serial);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY means the device is held elsewhere; any other open failure is reported as aErrIO.
        return errno == EBUSY ? aErrBusy : aErrIO;
    }
    // The wake channel is what qxusb_wait_for_input and qxusb_wake use in kernel mode; if it
    // cannot be opened, the descriptor is closed again and the open fails.
    if (aWaker_Open(&record->wakeFd) != aErrNone) {
        close(fd);
        return aErrResource;
    }
    record->fd = fd;
    return aErrNone;
}

aErr qxusb_get_from_kernel_device(qxusb* record, uint8_t* byte) {
    if (record == nullptr || byte == nullptr) {
        return aErrParam;
    }
    // An fd of 0 or less marks the device as not open.
    if (record->mode != QXUSB_MODE_KERNEL || record->fd <= 0) {
        return aErrMode;
    }
    // The driver reads return at once when nothing is waiting; wait briefly
    // for a byte so that an idle reader does not spin.
    pollfd entry = {record->fd, POLLIN, 0};
    const int ready = poll(&entry, 1, aSTREAM_IDLE_WAIT_MS);
    if (ready == 0) {
        return aErrNotReady;
    }
    const ssize_t n = read(record->fd, byte, 1);
    if (n == 1) {
        return aErrNone;
    }
    if (n == 0 || errno == EFAULT || errno == EAGAIN || errno == EINTR) {
        // End of file and these transient errors read as no byte yet; kernel results go straight
        // back, with no error tolerance.
        return aErrNotReady;
    }
    return aErrIO;
}

aErr qxusb_write_to_kernel_device(qxusb* record, const uint8_t* bytes, size_t count) {
    if (record == nullptr || (bytes == nullptr && count > 0)) {
        return aErrParam;
    }
    if (record->mode != QXUSB_MODE_KERNEL || record->fd <= 0) {
        return aErrMode;
    }
    size_t done = 0;
    // Partial writes advance done. For example, writes of 40 and then 60 bytes finish a 100-byte
    // request in two calls; EINTR retries count toward the 1000-call limit.
    for (int calls = 0; done < count && calls < 1000; ++calls) {
        const ssize_t n = write(record->fd, bytes + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return aErrIO;
        }
        done += static_cast<size_t>(n);
    }
    return done == count ? aErrNone : aErrIO;
}

aErr qxusb_close_quillarex_kernel_device(qxusb* record) {
    if (record == nullptr) {
        return aErrParam;
    }
    if (record->mode != QXUSB_MODE_KERNEL) {
        return aErrMode;
    }
    if (record->fd <= 0) {
        return aErrNone;
    }
    // A failed close keeps fd and state, so the close can be tried again.
    if (close(record->fd) != 0) {
        return aErrCancel;
    }
    record->fd = 0;
    aWaker_Close(&record->wakeFd);
    record->state = QXUSB_STATE_CLOSED;
    return aErrNone;
}

// libusb back end.

aErr qxusb_open_quillarex_USBlib_device(qxusb* record, const char* serialText) {
    if (record == nullptr || serialText == nullptr) {
        return aErrParam;
    }
    if (record->mode != QXUSB_MODE_LIBUSB) {
        return aErrMode;
    }
    if (record->state == 0) {
        return aErrResource;
    }
    libusb_context* context = Quillarex_libusb_context();
    if (context == nullptr) {
        return aErrNotFound;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        return aErrNotFound;
    }
    aErr result = aErrNotFound;
    // A module this process may not open cannot tell its serial number: when
    // no other module matches, it may be the one, and the caller is told so.
    bool denied = false;
    // Scans every device in the list; the first one whose serial matches ends the scan, whether it
    // opens fully or not.
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = list[i];
        if (!is_quillarex_device(device)) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        if (opened != LIBUSB_SUCCESS) {
            // Remembered because a module that cannot be opened may be the one asked for.
            denied = denied || opened == LIBUSB_ERROR_ACCESS;
            continue;
        }
        libusb_device_descriptor descriptor;
        unsigned char text[QXUSB_SERIAL_SIZE] = {0};
        // Modules whose serial cannot be read or does not match are closed and skipped.
        if (qxusb_read_serial_string(device, handle, &descriptor, text, sizeof text) < 0 ||
            strcmp(reinterpret_cast<const char*>(text), serialText) != 0) {
            libusb_close(handle);
            continue;
        }
        snprintf(record->serial, sizeof record->serial, "%s", reinterpret_cast<char*>(text));
        record->handle = handle;
        record->state = QXUSB_STATE_OPENED;
        // OPENED is set before the interface search so that a failure below can move the record to
        // CLOSED.
        if (!sFindInterface(record, device)) {
            result = aErrConfiguration;
        } else {
            const int claim = libusb_claim_interface(handle, record->interfaceNumber);
            if (claim == LIBUSB_SUCCESS) {
                // The reader delivers into readBuffer, from which get hands out bytes.
                record->in = qxusb_in_create(context, handle, record->inEndpoint,
                                             record->readBuffer, QXUSB_READ_BUFFER_SIZE);
                if (record->in != nullptr) {
                    record->state = QXUSB_STATE_READY;
                    record->errorCount = 0;
                    sClearReadFields(record);
                    result = aErrNone;
                    // On success the handle stays open in the record and the interface stays
                    // claimed.
                    break;
                }
                // Gives the interface back before the handle is closed below.
                libusb_release_interface(handle, record->interfaceNumber);
                result = aErrMemory;
            } else {
                result = (claim == LIBUSB_ERROR_BUSY || claim == LIBUSB_ERROR_NO_DEVICE) ? aErrBusy
                         : claim == LIBUSB_ERROR_ACCESS ? aErrPermission
                                                        : aErrUnknown;
            }
        }
        // Every failure after a serial match lands here: the record ends CLOSED, its handle is
        // closed, and no other device is tried.
        record->state = QXUSB_STATE_CLOSED;
        libusb_close(handle);
        record->handle = nullptr;
        break;
    }
    // The handle kept by a successful open holds its own reference, so the list and its references
    // can be dropped.
    libusb_free_device_list(list, 1);
    // For example, no serial match plus one access-denied module gives aErrPermission; a match
    // that failed keeps its own error.
    return result == aErrNotFound && denied ? aErrPermission : result;
}

aErr qxusb_get_from_USBlib_device(qxusb* record, uint8_t* byte) {
    if (record == nullptr || byte == nullptr) {
        return aErrParam;
    }
    if (record->mode != QXUSB_MODE_LIBUSB) {
        return aErrMode;
    }
    // Buffered bytes are served first, without touching the device or its state.
    if (record->readAvail > 0) {
        *byte = *record->readPos++;
        record->readAvail--;
        return aErrNone;
    }
    aErr result = sStateResult(record->state);
    if (result == aErrNone) {
        int transferred = 0;
        // The transfer lands in readBuffer, which is empty here.
        const int r = qxusb_in_wait(record->in, QXUSB_READ_TIMEOUT_MS) == aErrNone
                          ? qxusb_in_take(record->in, &transferred)
                          : LIBUSB_ERROR_TIMEOUT;
        // A timeout that still brought bytes counts as a read; a success with zero bytes reports
        // aErrNotReady.
        if (r == LIBUSB_SUCCESS || (r == LIBUSB_ERROR_TIMEOUT && transferred > 0)) {
            record->readAvail = static_cast<uint32_t>(transferred);
            record->readPos = record->readBuffer;
            result = transferred > 0 ? aErrNone : aErrNotReady;
        } else if (r == LIBUSB_ERROR_PIPE) {
            // The stall is cleared and the read is tried again on the next get.
            libusb_clear_halt(record->handle, record->inEndpoint);
            result = aErrNotReady;
        } else if (r == LIBUSB_ERROR_TIMEOUT) {
            result = aErrNotReady;
        } else {
            result = aErrIO;
        }
    }
    // Only aErrIO is changed here, either hidden as aErrNone or left to fail the record.
    result = _handleErrorTolerance(record, result);
    if (result == aErrNone && record->readAvail == 0) {
        // A hidden I/O error delivers no byte: report that as such.
        return aErrNotReady;
    }
    if (result == aErrNone) {
        *byte = *record->readPos++;
        record->readAvail--;
    }
    return result;
}

aErr qxusb_write_to_USBlib_device(qxusb* record, const uint8_t* bytes, size_t count) {
    if (record == nullptr || (bytes == nullptr && count > 0)) {
        return aErrParam;
    }
    if (record->mode != QXUSB_MODE_LIBUSB) {
        return aErrMode;
    }
    aErr result = sStateResult(record->state);
    if (result == aErrNone) {
        size_t done = 0;
        int failures = 0;
        // Falls back to 64-byte chunks when the endpoint's packet size is unknown.
        const size_t maxChunk = record->outMaxPacket > 0 ? record->outMaxPacket : 64;
        // Failures are counted across the whole write and are never reset by a later success.
        while (done < count && failures < QXUSB_WRITE_MAX_FAILURES) {
            size_t chunk = count - done < maxChunk ? count - done : maxChunk;
            // With 1000 bytes and a 512-byte packet size, the chunks are 511 and then 489.
            if (chunk == 512) {
                chunk = 511;  // a full 512-byte chunk would need a zero-length packet
            }
            int transferred = 0;
            const int r = libusb_bulk_transfer(
                record->handle, record->outEndpoint, const_cast<uint8_t*>(bytes + done),
                static_cast<int>(chunk), &transferred, QXUSB_WRITE_TIMEOUT_MS);
            // Bytes taken by a transfer that then failed still count as sent.
            if (transferred > 0) {
                done += static_cast<size_t>(transferred);
            }
            if (r != LIBUSB_SUCCESS) {
                failures++;
                if (r == LIBUSB_ERROR_PIPE &&
                    libusb_clear_halt(record->handle, record->outEndpoint) != LIBUSB_SUCCESS) {
                    // The loop goes on after this.
                    result = aErrIO;
                }
            }
        }
        if (done < count) {
            // Any bytes left unsent after the loop make the result aErrWrite, replacing an earlier
            // aErrIO.
            result = aErrWrite;
        }
    }
    // aErrWrite is not aErrIO, so it resets the run of errors rather than counting toward it.
    return _handleErrorTolerance(record, result);
}

aErr qxusb_close_quillarex_USBlib_device(qxusb* record) {
    if (record == nullptr) {
        return aErrParam;
    }
    // A record without a handle, such as one already closed, gives aErrMode.
    if (record->mode != QXUSB_MODE_LIBUSB || record->handle == nullptr) {
        return aErrMode;
    }
    // The in-reader, built on this handle, is destroyed before the interface is released and the
    // handle closed.
    qxusb_in_destroy(&record->in);
    libusb_release_interface(record->handle, record->interfaceNumber);
    libusb_close(record->handle);
    record->handle = nullptr;
    record->state = QXUSB_STATE_CLOSED;
    record->interfaceNumber = 0;
    record->inEndpoint = 0;
    record->outEndpoint = 0;
    sClearReadFields(record);
    return aErrNone;
}

// Waiting for input, both back ends.

aErr qxusb_wait_for_input(qxusb* record, uint32_t timeoutMs) {
    if (record == nullptr) {
        return aErrParam;
    }
    if (record->mode == QXUSB_MODE_KERNEL) {
        // Kernel mode waits on the descriptor and the wake channel together; with no descriptor it
        // returns at once.
        return record->fd > 0 ? aWaker_WaitReadable(record->fd, record->wakeFd, timeoutMs)
                              : aErrNone;
    }
    // Returns at once whenever get would answer without waiting: bytes are buffered, the state
    // blocks transfers, or there is no reader.
    if (record->readAvail > 0 || sStateResult(record->state) != aErrNone ||
        record->in == nullptr) {
        return aErrNone;  // get answers at once
    }
    return qxusb_in_wait(record->in, timeoutMs);
}

void qxusb_wake(qxusb* record) {
    if (record == nullptr) {
        return;
    }
    // Each back end has its own wake path: the eventfd channel in kernel mode, the in-reader in
    // libusb mode.
    if (record->mode == QXUSB_MODE_KERNEL) {
        aWaker_Wake(record->wakeFd);
    } else if (record->in != nullptr) {
        qxusb_in_wake(record->in);
    }
}
