// Simulated USB-HID devices that hidapi's hidraw back end finds, opens and
// exchanges reports with, in this process or in another one that runs with
// umockdev's preload library and UMOCKDEV_DIR pointing at the testbed.
//
// The hidraw node answers the report-descriptor and raw-info ioctls. Every
// write() of the host is one output report (report number first), handed to
// the write handler; every read() takes one queued input report. The node is
// a FIFO that holds one byte per queued report, so the host's poll() sees
// the node readable exactly while a report waits, and sleeps otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace usbsim {

struct HidSpec {
    uint16_t vendor = 0x1FC9;
    uint16_t product = 0x0130;
    std::string name = "usbsim HID";
    std::string uniq;  // the serial number hidapi reports (may be empty)
    // Empty: a vendor-defined descriptor with reports 1 to 4 (17, 1025, 5
    // and 65 bytes with their report numbers).
    std::vector<uint8_t> reportDescriptor;
};

class Testbed;

// All methods are thread-safe.
class HidDevice {
  public:
    using WriteHandler = std::function<void(const std::vector<uint8_t>& report)>;

    ~HidDevice();
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    const HidSpec& spec() const { return spec_; }
    // "/dev/hidrawN" as the host sees it.
    std::string devnode() const { return devnode_; }

    // Called for every report the host writes, on umockdev's handler thread,
    // before the host's write() returns. It may call sendReport().
    void onWrite(WriteHandler handler);
    // Queues one input report for the host's next read().
    void sendReport(const std::vector<uint8_t>& report);

    std::vector<std::vector<uint8_t>> writes() const;
    size_t queuedReports() const;
    bool gone() const;

  private:
    friend class Testbed;
    HidDevice(const HidSpec& spec, int number);

    static int sHandleIoctl(void* handler, void* client, void* self);
    static int sHandleRead(void* handler, void* client, void* self);
    static int sHandleWrite(void* handler, void* client, void* self);
    int handleIoctl(void* client);
    int handleRead(void* client);
    int handleWrite(void* client);
    void goneLocked();

    HidSpec spec_;
    int number_;
    std::string devnode_;
    std::string hidSyspath_;
    std::string rawSyspath_;
    void* handler_ = nullptr;
    int readyFd_ = -1;

    mutable std::mutex mu_;
    WriteHandler onWrite_;
    std::deque<std::vector<uint8_t>> queued_;
    std::vector<std::vector<uint8_t>> writes_;
    bool gone_ = false;
};

}  // namespace usbsim
