/*
 * Simulates USB devices for libusb under umockdev. Each Device has a sysfs entry with built
 * descriptors and a node whose usbfs ioctls it answers: interface claims, clear halt,
 * capabilities, and submitting, reaping and discarding URBs. Control requests and OUT transfers
 * complete at submit, while IN URBs park until bytes come from feedIn or from an attached pipe,
 * which the Testbed pump thread reads when a device wants data. Completed URBs wait in ready_ for
 * the client that submitted them, and the node is a FIFO whose writability tells libusb when one
 * can be reaped. Helpers at the end re-run the program under umockdev-wrapper with a private
 * TMPDIR.
 */
#include "usbsim/testbed.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wcast-function-type"
#include <umockdev.h>
#pragma GCC diagnostic pop

#include "unix/qxusb.h"

namespace usbsim {

namespace {

// These are the only endpoint addresses that bulk and interrupt URBs may target, and each is
// accepted only when the spec enables that endpoint.
const uint8_t kInEndpoint = 0x81;
const uint8_t kOutEndpoint = 0x02;

UMockdevTestbed* sBed(void* p) {
    return static_cast<UMockdevTestbed*>(p);
}

std::vector<uint8_t> sDescriptors(const DeviceSpec& spec) {
    // A zero vendor in the spec means the project's default vendor id.
    const uint16_t vendor = spec.vendor != 0 ? spec.vendor : QX_USB_VENDOR_ID;
    const uint8_t endpoints =
        static_cast<uint8_t>((spec.withInEndpoint ? 1 : 0) + (spec.withOutEndpoint ? 1 : 0));
    // Covers the configuration, the interface and one 7-byte descriptor per endpoint: with both
    // endpoints, total is 9 + 9 + 14 = 32.
    const uint16_t total = static_cast<uint16_t>(9 + 9 + 7 * endpoints);
    std::vector<uint8_t> d = {18,
                              1,
                              0x00,
                              0x02,
                              0,
                              0,
                              0,
                              64,  // USB 2.0, class per interface, EP0 64
                              static_cast<uint8_t>(vendor),
                              static_cast<uint8_t>(vendor >> 8),
                              static_cast<uint8_t>(spec.product),
                              static_cast<uint8_t>(spec.product >> 8),
                              0x00,
                              0x01,
                              1,
                              2,
                              3,
                              1,  // bcdDevice 1.00, strings 1-3, one configuration
                              9,
                              2,
                              static_cast<uint8_t>(total),
                              static_cast<uint8_t>(total >> 8),
                              1,
                              1,
                              0,
                              0x80,
                              50,
                              9,
                              4,
                              0,
                              0,
                              endpoints,
                              spec.interfaceClass,
                              spec.interfaceSubClass,
                              spec.interfaceProtocol,
                              0};
    // Appends one endpoint descriptor with the packet size stored little-endian. IN is added
    // before OUT, matching the endpoint count above.
    auto endpoint = [&d](uint8_t address, uint16_t maxPacket) {
        const uint8_t bytes[] = {7,
                                 5,
                                 address,
                                 0x02,
                                 static_cast<uint8_t>(maxPacket),
                                 static_cast<uint8_t>(maxPacket >> 8),
                                 0};
        d.insert(d.end(), bytes, bytes + sizeof bytes);
    };
    if (spec.withInEndpoint) {
        endpoint(kInEndpoint, spec.inMaxPacket);
    }
    if (spec.withOutEndpoint) {
        endpoint(kOutEndpoint, spec.outMaxPacket);
    }
    return d;
}

std::vector<uint8_t> sStringDescriptor(const std::string& text) {
    // Each character becomes a two-byte code unit with a zero high byte, after a two-byte header:
    // "usbsim" gives 2 + 12 = 14 bytes.
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

// Writes the whole range to a non-blocking fd. On EAGAIN it waits up to one second for room and
// tries again, so it returns false only on an error or a zero-byte write.
bool sWriteAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// One submitted URB: the client's record and its buffer, both mirrored here
// until the client reaps it. URBs belong to the open file that submitted them,
// as in the kernel: a second handle on the device (an enumeration reading the
// serial string while a link holds the module) never reaps or discards
// another handle's URBs, whose records live in that handle's memory mapping.
struct Device::Urb {
    // owner is the client connection that submitted the URB, record is the client's usbdevfs_urb,
    // and buffer is its data; both references are dropped along with the Urb.
    const void* owner = nullptr;
    UMockdevIoctlData* record = nullptr;
    UMockdevIoctlData* buffer = nullptr;
    ~Urb() {
        if (buffer != nullptr) {
            g_object_unref(buffer);
        }
        if (record != nullptr) {
            g_object_unref(record);
        }
    }
    usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(record->data); }
    // Writes into the mirrored record, so the client sees status and actual_length once it reaps
    // the URB.
    void finish(int status, int actual) {
        urb()->status = status;
        urb()->actual_length = actual;
    }
};

Device::Device(Testbed& bed, const DeviceSpec& spec, int devnum)
    : bed_(bed), spec_(spec), devnum_(devnum) {
    char node[64];
    // devnum 5 gives /dev/bus/usb/001/005, matching the busnum and devnum that Testbed::add writes
    // to sysfs.
    snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    devnode_ = node;
}

Device::~Device() {
    // The URBs drop their references before the handler is released.
    parked_.clear();
    ready_.clear();
    if (pipeFd_ >= 0) {
        close(pipeFd_);
    }
    if (readyFd_ >= 0) {
        close(readyFd_);
    }
    if (handler_ != nullptr) {
        g_object_unref(handler_);
    }
}

std::string Device::devnode() const {
    return devnode_;
}

// A new pipe replaces any earlier one and clears pipeEof_, so a device can be fed again after its
// source restarts. The pump is woken so that it adds the new fd to its poll set.
void Device::attachPipe(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pipeFd_ >= 0) {
        close(pipeFd_);
    }
    pipeFd_ = fd;
    pipeEof_ = false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bed_.wakePump();
}

// Bytes go to pendingIn_, and any parked IN URBs take them at once.
void Device::feedIn(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    pendingIn_.insert(pendingIn_.end(), bytes.begin(), bytes.end());
    serviceLocked();
}

// The next count IN URBs complete with status instead of data, ahead of any pending bytes; URBs
// already parked fail right away.
void Device::failIn(int count, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    failInCount_ = count;
    failInStatus_ = status;
    serviceLocked();
}

// The next count OUT URBs complete with status and an actual length of 0; their bytes are neither
// recorded nor sent to the pipe.
void Device::failOut(int count, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    failOutCount_ = count;
    failOutStatus_ = status;
}

// A nonzero errno makes every claim fail with it until it is set back to 0.
void Device::setClaimError(int error) {
    std::lock_guard<std::mutex> lock(mu_);
    claimError_ = error;
}

// The accessors return snapshots taken under mu_.
std::vector<size_t> Device::outTransferSizes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return outSizes_;
}

std::vector<uint8_t> Device::outBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return outBytes_;
}

int Device::claims() const {
    std::lock_guard<std::mutex> lock(mu_);
    return claims_;
}

int Device::releases() const {
    std::lock_guard<std::mutex> lock(mu_);
    return releases_;
}

int Device::clearHalts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return clearHalts_;
}

int Device::opens() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opens_;
}

bool Device::claimed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return claimed_;
}

int Device::sHandleIoctl(void* /*handler*/, void* client, void* self) {
    return static_cast<Device*>(self)->handleIoctl(client);
}

int Device::handleIoctl(void* clientPtr) {
    auto* client = static_cast<UMockdevIoctlClient*>(clientPtr);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(mu_);

    // After removal, only a reap that may still find a completed URB goes ahead, so a client can
    // collect the URBs that goneLocked finished with -ENODEV; every other request fails with
    // ENODEV.
    const bool reaping = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    if (gone_ && !(reaping && !ready_.empty())) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    auto resolve = [arg](size_t length) {
        return umockdev_ioctl_data_resolve(arg, 0, length, nullptr);
    };
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = resolve(sizeof(uint32_t));
            if (caps != nullptr) {
                const uint32_t value =
                    USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
                memcpy(caps->data, &value, sizeof value);
            }
            umockdev_ioctl_client_complete(client, caps != nullptr ? 0 : -1,
                                           caps != nullptr ? 0 : EFAULT);
            if (caps != nullptr) {
                g_object_unref(caps);
            }
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            UMockdevIoctlData* number = resolve(sizeof(unsigned));
            // If the argument cannot be read, interface stays 1 and the request fails with EINVAL,
            // since only interface 0 exists.
            unsigned interface = 1;
            if (number != nullptr) {
                memcpy(&interface, number->data, sizeof interface);
                g_object_unref(number);
            }
            if (interface != 0) {
                umockdev_ioctl_client_complete(client, -1, EINVAL);
            } else if (request == USBDEVFS_CLAIMINTERFACE) {
                if (claimError_ != 0) {
                    umockdev_ioctl_client_complete(client, -1, claimError_);
                } else {
                    claimed_ = true;
                    claims_++;
                    umockdev_ioctl_client_complete(client, 0, 0);
                }
            } else {
                claimed_ = false;
                releases_++;
                umockdev_ioctl_client_complete(client, 0, 0);
            }
            return TRUE;
        }
        // The endpoint in the argument is not read; each call is only counted.
        case USBDEVFS_CLEAR_HALT:
            clearHalts_++;
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_SUBMITURB:
            submit(client, arg);
            return TRUE;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap(client, arg);
            return TRUE;
        case USBDEVFS_DISCARDURB:
            discard(client, arg);
            return TRUE;
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
    }
}

// Resolves the client's URB record and, through its buffer field, the data buffer, then sorts the
// URB by type and endpoint. Control URBs on endpoint 0 complete at once, IN URBs park until data
// arrives, OUT URBs consume their bytes at once, and anything else fails with ENOENT. The submit
// ioctl itself succeeds once a URB is accepted, and its result comes later through reap.
void Device::submit(void* clientPtr, void* argPtr) {
    auto* client = static_cast<UMockdevIoctlClient*>(clientPtr);
    auto* arg = static_cast<UMockdevIoctlData*>(argPtr);
    auto urb = std::make_unique<Urb>();
    urb->owner = client;
    urb->record = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (urb->record == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const usbdevfs_urb* u = urb->urb();
    if (u->buffer_length > 0) {
        // The buffer address is read from the record's buffer field at that offset, so this maps
        // the client's own data buffer of buffer_length bytes.
        urb->buffer = umockdev_ioctl_data_resolve(urb->record, offsetof(usbdevfs_urb, buffer),
                                                  static_cast<size_t>(u->buffer_length), nullptr);
        if (urb->buffer == nullptr) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }
    if (u->type == USBDEVFS_URB_TYPE_CONTROL && u->endpoint == 0) {
        completeControl(*urb);
        ready_.push_back(std::move(urb));
    } else if ((u->type == USBDEVFS_URB_TYPE_BULK || u->type == USBDEVFS_URB_TYPE_INTERRUPT) &&
               u->endpoint == kInEndpoint && spec_.withInEndpoint) {
        // Parked IN URBs are served first from pendingIn_, and the pump is woken because the
        // device may now want pipe data.
        parked_.push_back(std::move(urb));
        serviceLocked();
        bed_.wakePump();
    } else if ((u->type == USBDEVFS_URB_TYPE_BULK || u->type == USBDEVFS_URB_TYPE_INTERRUPT) &&
               u->endpoint == kOutEndpoint && spec_.withOutEndpoint) {
        const size_t length = static_cast<size_t>(u->buffer_length);
        if (failOutCount_ > 0) {
            failOutCount_--;
            urb->finish(failOutStatus_, 0);
        } else {
            const uint8_t* bytes = length > 0 ? urb->buffer->data : nullptr;
            // Every accepted OUT transfer is recorded, zero-length ones included, before the pipe
            // write, so a failed write still shows in outSizes_ and outBytes_.
            outSizes_.push_back(length);
            if (length > 0) {
                outBytes_.insert(outBytes_.end(), bytes, bytes + length);
            }
            if (pipeFd_ >= 0 && length > 0 && !sWriteAll(pipeFd_, bytes, length)) {
                urb->finish(-EPROTO, 0);
            } else {
                urb->finish(0, u->buffer_length);
            }
        }
        ready_.push_back(std::move(urb));
    } else {
        umockdev_ioctl_client_complete(client, -1, ENOENT);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    updateReadinessLocked();
}

// Answers a control transfer from its 8-byte setup packet, placing the reply right after it in the
// same buffer. Only the device-to-host GET_DESCRIPTOR for strings 0 to 3 is known; any other
// request, or a buffer under 8 bytes, completes with -EPIPE.
void Device::completeControl(Urb& urb) {
    const usbdevfs_urb* u = urb.urb();
    if (u->buffer_length < 8) {
        urb.finish(-EPIPE, 0);
        return;
    }
    uint8_t* setup = urb.buffer->data;
    const uint8_t requestType = setup[0], request = setup[1];
    const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    const uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    std::vector<uint8_t> answer;
    bool known = false;
    if (requestType == 0x80 && request == 6 && (value >> 8) == 3) {  // GET_DESCRIPTOR, string
        known = true;
        switch (value & 0xFF) {
            case 0:
                answer = {4, 3, 0x09, 0x04};  // English (US)
                break;
            case 1:
                answer = sStringDescriptor("usbsim");
                break;
            case 2:
                answer = sStringDescriptor("usbsim module");
                break;
            case 3:
                answer = sStringDescriptor(spec_.serial);
                break;
            default:
                known = false;
        }
    }
    if (!known) {
        urb.finish(-EPIPE, 0);  // a stall: request not supported
        return;
    }
    // The reply is cut to wLength and to the room after the setup packet. Serial "ABC" gives an
    // 8-byte answer, so wLength 2 returns just the header bytes, while wLength 255 with a 263-byte
    // buffer returns all 8.
    size_t n = answer.size();
    n = std::min<size_t>(n, length);
    n = std::min<size_t>(n, static_cast<size_t>(u->buffer_length - 8));
    memcpy(setup + 8, answer.data(), n);
    urb.finish(0, static_cast<int>(n));
}

// Hands the client the oldest completed URB it submitted, writing the client-side address of its
// record into the argument; URBs of other clients are skipped. With none ready, both reap requests
// fail at once, with EAGAIN or, after removal, ENODEV.
void Device::reap(void* clientPtr, void* argPtr) {
    auto* client = static_cast<UMockdevIoctlClient*>(clientPtr);
    auto* arg = static_cast<UMockdevIoctlData*>(argPtr);
    auto mine = std::find_if(ready_.begin(), ready_.end(), [client](const std::unique_ptr<Urb>& u) {
        return u->owner == client;
    });
    if (mine == ready_.end()) {
        umockdev_ioctl_client_complete(client, -1, gone_ ? ENODEV : EAGAIN);
        return;
    }
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (slot == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    std::unique_ptr<Urb> urb = std::move(*mine);
    ready_.erase(mine);
    // set_ptr stores the record's address as the client sees it.
    umockdev_ioctl_data_set_ptr(slot, 0, urb->record);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(slot);
    updateReadinessLocked();
}

// The argument holds the address of the URB to cancel. Only a parked URB of this client can be
// discarded: it completes with -ENOENT and moves to ready_, while a URB that already completed
// gives EINVAL.
void Device::discard(void* clientPtr, void* argPtr) {
    auto* client = static_cast<UMockdevIoctlClient*>(clientPtr);
    auto* arg = static_cast<UMockdevIoctlData*>(argPtr);
    unsigned long address = 0;
    memcpy(&address, arg->data,
           std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
        if ((*it)->owner == client && (*it)->record->client_addr == address) {
            (*it)->finish(-ENOENT, 0);
            ready_.push_back(std::move(*it));
            parked_.erase(it);
            umockdev_ioctl_client_complete(client, 0, 0);
            updateReadinessLocked();
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// The caller holds mu_. Each pass takes the oldest parked IN URB: while failInCount_ lasts it gets
// the failure status, and otherwise it takes up to buffer_length bytes from pendingIn_. With 100
// bytes pending and two parked 64-byte URBs, the first takes 64 and the second takes 36.
void Device::serviceLocked() {
    while (!parked_.empty() && (failInCount_ > 0 || !pendingIn_.empty())) {
        std::unique_ptr<Urb> urb = std::move(parked_.front());
        parked_.erase(parked_.begin());
        if (failInCount_ > 0) {
            failInCount_--;
            urb->finish(failInStatus_, 0);
        } else {
            const size_t n =
                std::min<size_t>(pendingIn_.size(), static_cast<size_t>(urb->urb()->buffer_length));
            memcpy(urb->buffer->data, pendingIn_.data(), n);
            pendingIn_.erase(pendingIn_.begin(), pendingIn_.begin() + static_cast<ptrdiff_t>(n));
            urb->finish(0, static_cast<int>(n));
        }
        ready_.push_back(std::move(urb));
    }
    updateReadinessLocked();
}

// The node libusb polls is a FIFO that this side keeps full while nothing
// can be reaped and drains when something can: libusb sees POLLOUT exactly
// when a URB is ready, and sleeps otherwise.
void Device::updateReadinessLocked() {
    const bool want = !ready_.empty();
    // readyShown_ records the FIFO's last state, so the fill or drain runs only when that state
    // changes.
    if (want == readyShown_ || readyFd_ < 0) {
        return;
    }
    // The page's contents do not matter; it only moves bytes in or out until the non-blocking FIFO
    // is empty or full.
    static uint8_t page[4096];
    if (want) {
        while (read(readyFd_, page, sizeof page) > 0) {
        }
    } else {
        while (write(readyFd_, page, sizeof page) > 0) {
        }
    }
    readyShown_ = want;
}

// The caller holds mu_. Every parked URB completes with -ENODEV and moves to ready_, so clients
// can still reap it, and gone_ also stops pumpPipe.
void Device::goneLocked() {
    gone_ = true;
    while (!parked_.empty()) {
        parked_.front()->finish(-ENODEV, 0);
        ready_.push_back(std::move(parked_.front()));
        parked_.erase(parked_.begin());
    }
    updateReadinessLocked();
}

// The pipe is read only when no bytes are buffered and an IN URB is waiting, so data not yet
// needed stays in the pipe and the writer is held back.
bool Device::wantsPipeLocked() const {
    return pipeFd_ >= 0 && !pipeEof_ && !gone_ && pendingIn_.empty() && !parked_.empty();
}

void Device::pumpPipe() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!wantsPipeLocked()) {
        return;
    }
    uint8_t bytes[4096];
    // At most the front URB's buffer_length is read, so one read fills at most one URB: a 512-byte
    // URB reads up to 512 bytes.
    const size_t want =
        std::min<size_t>(sizeof bytes, static_cast<size_t>(parked_.front()->urb()->buffer_length));
    const ssize_t n = read(pipeFd_, bytes, want);
    if (n > 0) {
        pendingIn_.insert(pendingIn_.end(), bytes, bytes + n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        pipeEof_ = true;
    }
    serviceLocked();
}

// The pump thread runs for the testbed's whole life and sleeps on wakeFd_ until a device wants
// pipe data.
Testbed::Testbed() {
    testbed_ = umockdev_testbed_new();
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pump_ = std::thread([this] { pumpLoop(); });
}

Testbed::~Testbed() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    // The pump is joined before the handlers are detached and the devices destroyed, so it has
    // stopped before any device is freed.
    wakePump();
    pump_.join();
    for (auto& device : devices_) {
        umockdev_testbed_detach_ioctl(sBed(testbed_), device->devnode_.c_str(), nullptr);
    }
    for (auto& hid : hids_) {
        umockdev_testbed_detach_ioctl(sBed(testbed_), hid->devnode_.c_str(), nullptr);
    }
    g_object_unref(testbed_);
    devices_.clear();
    hids_.clear();
    close(wakeFd_);
}

std::string Testbed::devPath(const std::string& name) const {
    gchar* root = umockdev_testbed_get_root_dir(sBed(testbed_));
    std::string path = std::string(root) + "/dev/" + name;
    g_free(root);
    return path;
}

std::string Testbed::rootDir() const {
    gchar* root = umockdev_testbed_get_root_dir(sBed(testbed_));
    std::string path = root;
    g_free(root);
    return path;
}

// Builds a Device, hooks its usbfs handler and an open counter to its node, adds its sysfs entry
// with the descriptors, and replaces the node with the ready FIFO. It joins devices_, and so the
// pump's view, only once fully built; an exception on any step destroys it.
Device& Testbed::add(const DeviceSpec& spec) {
    std::unique_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(mu_);
        device.reset(new Device(*this, spec, nextDevnum_++));
    }
    Device& d = *device;
    auto* handler = umockdev_ioctl_base_new();
    d.handler_ = handler;
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&Device::sHandleIoctl), &d);
    // The swapped connect passes the Device as the callback's first argument, and each client
    // connection to the node counts as one open.
    g_signal_connect_swapped(handler, "client-connected", G_CALLBACK(+[](Device* self) {
                                 std::lock_guard<std::mutex> lock(self->mu_);
                                 self->opens_++;
                             }),
                             &d);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(sBed(testbed_), d.devnode_.c_str(), handler, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("attaching the usbfs handler failed: " + message);
    }
    char name[32], devnum[8];
    // Device number 5 gives the sysfs name 1-5 on bus 1.
    snprintf(name, sizeof name, "1-%d", d.devnum_);
    snprintf(devnum, sizeof devnum, "%d", d.devnum_);
    gchar* syspath = umockdev_testbed_add_device(
        sBed(testbed_), "usb", name, nullptr, "busnum", "1", "devnum", devnum,
        "bConfigurationValue", "1", "speed", "480", nullptr, "DEVNAME", d.devnode_.c_str(),
        "DEVTYPE", "usb_device", nullptr);
    if (syspath == nullptr) {
        throw std::runtime_error("adding the USB device failed");
    }
    d.syspath_ = syspath;
    g_free(syspath);
    std::vector<uint8_t> descriptors = sDescriptors(spec);
    umockdev_testbed_set_attribute_binary(sBed(testbed_), d.syspath_.c_str(), "descriptors",
                                          descriptors.data(),
                                          static_cast<gint>(descriptors.size()));

    // Replace the plain file umockdev made for the node by a FIFO whose
    // writability tells libusb when a URB can be reaped.
    gchar* root = umockdev_testbed_get_root_dir(sBed(testbed_));
    d.nodePath_ = std::string(root) + d.devnode_;
    g_free(root);
    const std::string parent = d.nodePath_.substr(0, d.nodePath_.rfind('/'));
    // The node's directory may not exist under the testbed root yet.
    g_mkdir_with_parents(parent.c_str(), 0755);
    unlink(d.nodePath_.c_str());
    if (mkfifo(d.nodePath_.c_str(), 0666) != 0) {
        throw std::runtime_error("cannot make the device node FIFO " + d.nodePath_ + ": " +
                                 strerror(errno));
    }
    // The FIFO is opened read-write and non-blocking, so this process holds both ends: opening
    // does not wait for a peer, and updateReadinessLocked can fill and drain it without blocking.
    d.readyFd_ = open(d.nodePath_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d.readyFd_ < 0) {
        throw std::runtime_error("cannot open the device node FIFO " + d.nodePath_);
    }
    {
        std::lock_guard<std::mutex> lock(d.mu_);
        // Brings the FIFO in line with ready_ now that readyFd_ is open.
        d.updateReadinessLocked();
    }
    std::lock_guard<std::mutex> lock(mu_);
    devices_.push_back(std::move(device));
    return d;
}

// Removing twice does nothing. Parked URBs are finished before the remove uevent, and the pump is
// woken so it stops polling this device's pipe.
void Testbed::remove(Device& device) {
    {
        std::lock_guard<std::mutex> lock(device.mu_);
        if (device.gone_) {
            return;
        }
        device.goneLocked();
    }
    umockdev_testbed_uevent(sBed(testbed_), device.syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(sBed(testbed_), device.syspath_.c_str());
    wakePump();
}

// Adds one to the eventfd counter, which makes wakeFd_ readable until pumpLoop reads it.
void Testbed::wakePump() {
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // The counter cannot overflow here; a failed wake only delays.
    }
}

// Each pass copies the device list under mu_, then polls wakeFd_ plus the pipe of each device that
// wants data, with no timeout. A wake-up rebuilds the set, and each readable pipe is handed to its
// device's pumpPipe. The loop returns when stopping_ is set or when poll fails with anything but
// EINTR.
void Testbed::pumpLoop() {
    for (;;) {
        std::vector<Device*> devices;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) {
                return;
            }
            for (auto& d : devices_) {
                devices.push_back(d.get());
            }
        }
        std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}};
        std::vector<Device*> owners = {nullptr};
        for (Device* d : devices) {
            std::lock_guard<std::mutex> lock(d->mu_);
            if (d->wantsPipeLocked()) {
                fds.push_back({d->pipeFd_, POLLIN, 0});
                owners.push_back(d);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents != 0) {
            uint64_t count;
            // Reading the eventfd resets its counter, so the next poll blocks again.
            if (read(wakeFd_, &count, sizeof count) < 0) {
                // Nothing to clear.
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                owners[i]->pumpPipe();
            }
        }
    }
}

namespace {

// nftw callback: with FTW_DEPTH, a directory's entries come before the directory itself, so remove
// finds it already empty.
int sRemoveEntry(const char* path, const struct stat*, int, FTW*) {
    return ::remove(path);
}

}  // namespace

namespace {

// True when LD_PRELOAD already names the umockdev preload library.
bool sPreloaded() {
    const char* preload = getenv("LD_PRELOAD");
    return preload != nullptr && strstr(preload, "libumockdev-preload") != nullptr;
}

// Runs this program again under umockdev-wrapper, in this process; returns
// only when that cannot be done. A second attempt means the wrapper did not
// preload umockdev: the program ends.
void sExecWrapper(char** argv) {
    if (getenv("USBSIM_REEXEC") != nullptr) {
        fprintf(stderr, "usbsim: umockdev-wrapper did not preload umockdev\n");
        exit(1);
    }
    // Marks the next run, so a wrapper that fails to preload ends in the check above instead of
    // looping.
    setenv("USBSIM_REEXEC", "1", 1);
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options = "verify_asan_link_order=0";
    if (asan != nullptr && *asan != '\0') {
        options = std::string(asan) + ":" + options;
    }
    // Lets AddressSanitizer accept the preload library being loaded ahead of its runtime; any
    // options already set are kept in front.
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    std::vector<char*> args;
    std::string wrapper = "umockdev-wrapper";
    std::string self = "/proc/self/exe";
    char resolved[4096];
    // The resolved path of this program is passed to the wrapper, with /proc/self/exe as the
    // fallback if readlink fails.
    const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n > 0) {
        resolved[n] = '\0';
        self = resolved;
    }
    args.push_back(&wrapper[0]);
    args.push_back(&self[0]);
    for (int i = 1; argv[i] != nullptr; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    // execvp returns only on failure, and the caller then decides how to exit.
    execvp(args[0], args.data());
    perror("usbsim: umockdev-wrapper");
}

}  // namespace

// In a process not yet under umockdev, forks a child that runs this program again under
// umockdev-wrapper with TMPDIR set to a fresh usbsim.XXXXXX directory. The parent waits for it,
// removes that directory and exits with the child's status. Under umockdev, the call returns at
// once.
void ReexecUnderPreload(int, char** argv) {
    if (sPreloaded()) {
        return;
    }
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::vector<char> dir(base.begin(), base.end());
    const char pattern[] = "/usbsim.XXXXXX";
    // sizeof pattern includes the terminating NUL, so dir becomes a C string for mkdtemp.
    dir.insert(dir.end(), pattern, pattern + sizeof pattern);
    if (mkdtemp(dir.data()) == nullptr) {
        fprintf(stderr, "usbsim: cannot make a directory %s: %s\n", dir.data(), strerror(errno));
        exit(1);
    }
    // Buffered output is flushed so the child does not write it a second time.
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        perror("usbsim: fork");
        exit(1);
    }
    if (child == 0) {
        setenv("TMPDIR", dir.data(), 1);
        sExecWrapper(argv);
        // Reached only when the exec failed.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The directory tree is removed before exiting, without following symbolic links.
    nftw(dir.data(), sRemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (WIFEXITED(status)) {
        exit(WEXITSTATUS(status));
    }
    // For a child killed by a signal, the signal number is reported and the parent exits with 1.
    fprintf(stderr, "usbsim: test program ended by signal %d\n",
            WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    exit(1);
}

// Replaces this process with the wrapper run, without a private directory, and exits with 1 if the
// exec fails.
void ExecUnderPreload(char** argv) {
    if (!sPreloaded()) {
        sExecWrapper(argv);
        exit(1);
    }
}

}  // namespace usbsim
