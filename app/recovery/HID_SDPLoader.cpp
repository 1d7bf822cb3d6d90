/*
 * Talks to the ROM serial downloader through hidapi. init enumerates devices with the stored
 * vendor and product, opens the first one's path, and records an errno-style cause when that
 * fails. writeData and readData then move whole reports, and getDataFromBuffer pulls a
 * little-endian word out of a 70-byte reply. A failed write or read sets gone, after which both
 * return -1 while the handle stays open, because init returns true at once when a handle is held.
 * The destructor closes the handle and calls hid_exit only if hid_init succeeded.
 */
#include "app/recovery/HID_SDPLoader.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "app/Log.h"

namespace {

const unsigned char kHabReport = 3;
const unsigned kHabReportSize = 5;

// A device that keeps sending reports cannot hold a read beyond this much
// time after its time-out.
const unsigned kReadGraceMs = 500;

// Why a hidraw node cannot be opened, found by trying it.
int sOpenError(const char* path) {
    // Opening succeeds here only when the node itself is usable, so a failed hid_open_path must
    // have had another cause, reported as EIO; otherwise open's errno names the cause.
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return EIO;
    }
    return errno;
}

}  // namespace

HID_SDPLoader::HID_SDPLoader(unsigned short vendor, unsigned short product)
    : vendorId(vendor), productId(product) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (device != nullptr) {
        hid_close(device);
    }
    if (hidInitialised) {
        hid_exit();
    }
}

bool HID_SDPLoader::init() {
    if (device != nullptr) {
        return true;
    }
    error = 0;
    gone = false;
    // error and gone are reset only on this path, when no handle is held.
    if (hid_init() != 0) {
        error = EIO;
        return false;
    }
    hidInitialised = true;
    // Only the first matching device is used; any others in the list are ignored.
    hid_device_info* list = hid_enumerate(vendorId, productId);
    if (list == nullptr) {
        error = ENOENT;
        Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(nullptr));
        return false;
    }
    // The path is copied out because the enumeration, and the string it points to, is freed on the
    // next line.
    const std::string path = list->path != nullptr ? list->path : "";
    hid_free_enumeration(list);
    device = hid_open_path(path.c_str());
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device));
    if (device == nullptr) {
        error = sOpenError(path.c_str());
        return false;
    }
    return true;
}

long HID_SDPLoader::writeData(const std::vector<unsigned char>& report) {
    if (device == nullptr || gone || report.empty()) {
        return -1;
    }
    // A negative result marks the device gone, so later writes and reads fail at once instead of
    // waiting on a missing device.
    const int written = hid_write(device, report.data(), report.size());
    if (written < 0) {
        gone = true;
    }
    return written;
}

long HID_SDPLoader::readData(std::vector<unsigned char>& data, unsigned timeoutMs) {
    if (device == nullptr || gone) {
        return -1;
    }
    // The loop ends at the first silent read, so a device that never pauses would otherwise keep
    // it running without end.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs + kReadGraceMs);
    long total = 0;
    unsigned char buffer[kReportSize];
    for (;;) {
        const int got =
            hid_read_timeout(device, buffer, sizeof buffer, static_cast<int>(timeoutMs));
        if (got < 0) {
            gone = true;
            // Bytes already appended are still reported, so a device lost after a partial reply
            // does not hide what arrived.
            return total > 0 ? total : -1;
        }
        if (got == 0) {
            break;
        }
        size_t length = static_cast<size_t>(got);
        // A report 3 is cut to its id and four bytes. Report 3 plus a full 65-byte report 4
        // therefore adds up to 5 + 65 = 70, which is kReplySize.
        if (buffer[0] == kHabReport) {
            length = kHabReportSize;
        }
        data.insert(data.end(), buffer, buffer + length);
        total += static_cast<long>(length);
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& data, unsigned offset,
                                      unsigned& value) {
    // The word starts at index 6, after the 5 bytes of report 3 and the id byte of report 4. An
    // offset of at most 15 keeps the last byte read at index 6 + 15 + 3 = 24, inside the 70 bytes.
    if (data.size() != kReplySize || offset > 15) {
        return false;
    }
    for (unsigned i = 0; i < 4; ++i) {
        // Bytes are ORed in, lowest first: data[6+offset] becomes bits 0–7. The caller must pass
        // value cleared, or old bits survive.
        value |= static_cast<unsigned>(data[6 + offset + i]) << (8 * i);
    }
    return true;
}
