// The i.MX ROM serial downloader over USB-HID (hidapi, hidraw back end).
// Replies arrive as report 3 (the 4-byte security mode) and report 4 (the
// status or data word and padding): 5 + 65 = 70 bytes.
#ifndef APP_RECOVERY_HID_SDPLOADER_H
#define APP_RECOVERY_HID_SDPLOADER_H

#include <vector>

#include "app/recovery/SDPLoader_Interface.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
  public:
    // The ROM downloader of the i.MX RT is vendor 0x1FC9, product 0x0130.
    HID_SDPLoader(unsigned short vendorId, unsigned short productId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    // Opens the first device with the identity. initError(): ENOENT when
    // there is none, else why opening it failed (EACCES, EBUSY, ...).
    bool init() override;
    long writeData(const std::vector<unsigned char>& report) override;
    // Reads reports until one read times out; a device that has gone away
    // ends the call with -1 (and every later call at once).
    long readData(std::vector<unsigned char>& data, unsigned timeoutMs) override;
    bool getDataFromBuffer(const std::vector<unsigned char>& data, unsigned offset,
                           unsigned& value) override;
    int initError() const override { return error; }

    static constexpr unsigned kReportSize = 65;
    static constexpr unsigned kReplySize = 70;

  private:
    hid_device_* device = nullptr;
    unsigned short vendorId;
    unsigned short productId;
    bool hidInitialised = false;
    bool gone = false;
    int error = 0;
};

#endif
