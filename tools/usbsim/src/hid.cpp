/*
 * Simulates a hidraw device node for tests under umockdev. HidDevice answers the descriptor and
 * device-info ioctls and the reads and writes a host makes on /dev/hidrawN, and Testbed::addHid
 * registers its handler and the sysfs records that hidapi needs. Reports the test sends wait in
 * queued_, and the node is replaced by a FIFO holding one byte per queued report, so a host
 * polling the node sees it readable while reports wait. Host writes are stored in writes_ and
 * passed to the onWrite handler. All device state sits behind mu_, and once removal sets gone_,
 * the ioctl, read and write handlers fail with ENODEV.
 */
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wcast-function-type"
#include <umockdev.h>
#pragma GCC diagnostic pop

#include "usbsim/testbed.h"

namespace usbsim {

namespace {

// Report descriptor used when the spec gives an empty one; the constructor copies it into
// spec_.reportDescriptor.
const std::vector<uint8_t> kDefaultDescriptor = {
    0x06, 0x00, 0xFF,                    // usage page: vendor defined
    0x09, 0x01,                          // usage 1
    0xA1, 0x01,                          // collection: application
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01,  // report 1: 16 bytes out
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x10, 0x91, 0x02,
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01,  // report 2: 1024 bytes out
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x91,
    0x02, 0x85, 0x03, 0x19, 0x01, 0x29, 0x01,  // report 3: 4 bytes in
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01,  // report 4: 64 bytes in
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
    0xC0,  // end collection
};

// Casts the opaque testbed pointer back to the umockdev type.
UMockdevTestbed* sBed(void* p) {
    return static_cast<UMockdevTestbed*>(p);
}

// Copies bytes into the client's memory at the ioctl argument.
bool sPut(UMockdevIoctlData* arg, const void* bytes, size_t length) {
    // Maps length bytes at the client's address in arg into a local buffer; a null result means
    // the address cannot be resolved, which handleIoctl reports as EFAULT. The reference is
    // dropped once the bytes are copied.
    UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, length, nullptr);
    if (out == nullptr) {
        return false;
    }
    memcpy(out->data, bytes, length);
    g_object_unref(out);
    return true;
}

}  // namespace

// The device number picks the node name, so number 0 gives /dev/hidraw0; addHid also uses it for
// the sysfs names and the MINOR value.
HidDevice::HidDevice(const HidSpec& spec, int number) : spec_(spec), number_(number) {
    if (spec_.reportDescriptor.empty()) {
        spec_.reportDescriptor = kDefaultDescriptor;
    }
    devnode_ = "/dev/hidraw" + std::to_string(number);
}

// readyFd_ and handler_ are set by addHid, so a device whose setup threw part way releases only
// what was already set.
HidDevice::~HidDevice() {
    if (readyFd_ >= 0) {
        close(readyFd_);
    }
    if (handler_ != nullptr) {
        g_object_unref(handler_);
    }
}

void HidDevice::onWrite(WriteHandler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    onWrite_ = std::move(handler);
}

// Reports queued after removal are dropped. Each queued report adds one byte to the FIFO so the
// node reads as ready, and handleRead takes the byte back along with the report.
void HidDevice::sendReport(const std::vector<uint8_t>& report) {
    std::lock_guard<std::mutex> lock(mu_);
    if (gone_) {
        return;
    }
    queued_.push_back(report);
    const uint8_t mark = 1;
    if (write(readyFd_, &mark, 1) != 1) {
        // The FIFO cannot be full with one byte per report; ignore.
    }
}

// Returns a copy, so the caller can inspect it while the host keeps writing.
std::vector<std::vector<uint8_t>> HidDevice::writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
}

size_t HidDevice::queuedReports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queued_.size();
}

bool HidDevice::gone() const {
    std::lock_guard<std::mutex> lock(mu_);
    return gone_;
}

// Trampolines for the umockdev handler signals: self is the HidDevice that addHid passed as user
// data.
int HidDevice::sHandleIoctl(void*, void* client, void* self) {
    return static_cast<HidDevice*>(self)->handleIoctl(client);
}

int HidDevice::sHandleRead(void*, void* client, void* self) {
    return static_cast<HidDevice*>(self)->handleRead(client);
}

int HidDevice::sHandleWrite(void*, void* client, void* self) {
    return static_cast<HidDevice*>(self)->handleWrite(client);
}

// Answers the three hidraw ioctls by copying a value into the client's argument: the descriptor
// size, the descriptor itself, or the bus, vendor and product. Any other request fails with
// ENOTTY, and a client address that cannot be resolved fails with EFAULT.
int HidDevice::handleIoctl(void* clientPtr) {
    auto* client = static_cast<UMockdevIoctlClient*>(clientPtr);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(mu_);
    if (gone_) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    bool ok = false;
    if (request == HIDIOCGRDESCSIZE) {
        const int size = static_cast<int>(spec_.reportDescriptor.size());
        ok = sPut(arg, &size, sizeof size);
    } else if (request == HIDIOCGRDESC) {
        hidraw_report_descriptor descriptor = {};
        // The fixed-size value array holds at most HID_MAX_DESCRIPTOR_SIZE bytes, so a longer
        // descriptor is cut there.
        descriptor.size = static_cast<__u32>(
            std::min<size_t>(spec_.reportDescriptor.size(), HID_MAX_DESCRIPTOR_SIZE));
        memcpy(descriptor.value, spec_.reportDescriptor.data(), descriptor.size);
        ok = sPut(arg, &descriptor, sizeof descriptor);
    } else if (request == HIDIOCGRAWINFO) {
        hidraw_devinfo info = {};
        info.bustype = 3;  // BUS_USB
        info.vendor = static_cast<__s16>(spec_.vendor);
        info.product = static_cast<__s16>(spec_.product);
        ok = sPut(arg, &info, sizeof info);
    } else {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : EFAULT);
    return TRUE;
}

// Hands the oldest queued report to the reader. With nothing queued, the read fails at once with
// EAGAIN rather than waiting.
int HidDevice::handleRead(void* clientPtr) {
    auto* client = static_cast<UMockdevIoctlClient*>(clientPtr);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(mu_);
    if (gone_) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    if (queued_.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
    }
    std::vector<uint8_t> report = std::move(queued_.front());
    queued_.pop_front();
    uint8_t mark;
    // Takes one mark byte back, so the FIFO keeps one byte per report still queued.
    if (read(readyFd_, &mark, 1) != 1) {
        // The mark and the queue go together; nothing to undo.
    }
    // A buffer shorter than the report gets the first bytes and the rest is dropped: a 64-byte
    // report read into 16 bytes returns 16.
    const size_t n = std::min<size_t>(report.size(), static_cast<size_t>(arg->data_len));
    memcpy(arg->data, report.data(), n);
    umockdev_ioctl_client_complete(client, static_cast<long>(n), 0);
    return TRUE;
}

int HidDevice::handleWrite(void* clientPtr) {
    auto* client = static_cast<UMockdevIoctlClient*>(clientPtr);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // The bytes are copied before taking mu_. The report is recorded even when no handler is set.
    std::vector<uint8_t> report(arg->data, arg->data + arg->data_len);
    WriteHandler handler;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (gone_) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        writes_.push_back(report);
        // The handler is copied under mu_ and called after the lock is released, so it can call
        // sendReport, which takes mu_ itself, without deadlocking.
        handler = onWrite_;
    }
    if (handler) {
        handler(report);
    }
    umockdev_ioctl_client_complete(client, static_cast<long>(report.size()), 0);
    return TRUE;
}

// The caller holds mu_. Queued reports are dropped, so the reads that the mark below wakes see
// gone_ and fail.
void HidDevice::goneLocked() {
    gone_ = true;
    queued_.clear();
    // Leave the node readable for good: a host waiting in poll() wakes up
    // and its read fails with ENODEV.
    const uint8_t mark = 1;
    if (write(readyFd_, &mark, 1) != 1) {
        // Already readable.
    }
}

// Builds the device, hooks its three handlers to /dev/hidrawN, writes the hid parent and hidraw
// child into sysfs, then turns the node into the ready FIFO. The device joins hids_ only at the
// end, so an exception on any step destroys it through the unique_ptr.
HidDevice& Testbed::addHid(const HidSpec& spec) {
    std::unique_ptr<HidDevice> device;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Numbers come from nextHid_ under the testbed lock, so two devices do not share a node.
        device.reset(new HidDevice(spec, nextHid_++));
    }
    HidDevice& d = *device;
    auto* handler = umockdev_ioctl_base_new();
    d.handler_ = handler;
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&HidDevice::sHandleIoctl), &d);
    g_signal_connect(handler, "handle-read", G_CALLBACK(&HidDevice::sHandleRead), &d);
    g_signal_connect(handler, "handle-write", G_CALLBACK(&HidDevice::sHandleWrite), &d);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(sBed(testbed_), d.devnode_.c_str(), handler, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("attaching the hidraw handler failed: " + message);
    }

    // For vendor 0x1234, product 0x5678 and number 0, this gives 0003:1234:5678.0001, because the
    // suffix is number + 1.
    char hidName[64];
    snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", spec.vendor, spec.product,
             d.number_ + 1);
    const std::string raw = "hidraw" + std::to_string(d.number_);
    d.hidSyspath_ = std::string("/sys/devices/usbsim-hid/") + hidName;
    d.rawSyspath_ = d.hidSyspath_ + "/hidraw/" + raw;
    char ids[64];
    // The same ids, each zero-padded to eight hex digits for HID_ID, for example
    // 0003:00001234:00005678.
    snprintf(ids, sizeof ids, "0003:%08X:%08X", spec.vendor, spec.product);
    // hidapi takes a device only when the hid parent's uevent has HID_ID,
    // HID_NAME and HID_UNIQ, and the hidraw record links to it as `device`.
    const std::string record =
        "P: /devices/usbsim-hid/" + std::string(hidName) +
        "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=" + ids +
        "\nE: HID_NAME=" + spec.name + "\nE: HID_UNIQ=" + spec.uniq +
        "\nE: HID_PHYS=usbsim-hid/input" + std::to_string(d.number_) +
        "\n\nP: /devices/usbsim-hid/" + hidName + "/hidraw/" + raw + "\nN: " + raw +
        "\nL: device=../../../" + hidName + "\nE: DEVNAME=/dev/" + raw +
        "\nE: SUBSYSTEM=hidraw\nE: MAJOR=245\nE: MINOR=" + std::to_string(d.number_) + "\n";
    if (!umockdev_testbed_add_from_string(sBed(testbed_), record.c_str(), &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("adding the HID device failed: " + message);
    }

    // The node becomes a FIFO holding one byte per queued report.
    const std::string node = devPath(raw);
    // Any file already at the node path is removed so that mkfifo can take the name.
    unlink(node.c_str());
    if (mkfifo(node.c_str(), 0666) != 0) {
        throw std::runtime_error("cannot make the hidraw node FIFO " + node + ": " +
                                 strerror(errno));
    }
    // The FIFO is opened read-write and non-blocking. This process holds both ends, so opening
    // never waits for a peer and the one-byte writes in sendReport do not block.
    d.readyFd_ = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d.readyFd_ < 0) {
        throw std::runtime_error("cannot open the hidraw node FIFO " + node);
    }
    std::lock_guard<std::mutex> lock(mu_);
    hids_.push_back(std::move(device));
    return d;
}

// Removing twice does nothing, because gone_ is checked first. goneLocked runs under the device
// lock before the uevents, so a host reacting to the removal already sees ENODEV. The hidraw child
// is announced and removed before its hid parent.
void Testbed::remove(HidDevice& device) {
    {
        std::lock_guard<std::mutex> lock(device.mu_);
        if (device.gone_) {
            return;
        }
        device.goneLocked();
    }
    umockdev_testbed_uevent(sBed(testbed_), device.rawSyspath_.c_str(), "remove");
    umockdev_testbed_uevent(sBed(testbed_), device.hidSyspath_.c_str(), "remove");
    umockdev_testbed_remove_device(sBed(testbed_), device.rawSyspath_.c_str());
    umockdev_testbed_remove_device(sBed(testbed_), device.hidSyspath_.c_str());
}

}  // namespace usbsim
