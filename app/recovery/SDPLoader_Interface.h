// One way of reaching an i.MX processor's ROM serial downloader: USB-HID or a
// serial port. SDPLoader speaks the protocol through it.
#ifndef APP_RECOVERY_SDPLOADER_INTERFACE_H
#define APP_RECOVERY_SDPLOADER_INTERFACE_H

#include <vector>

class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() {}

    // Opens the transport; true on success. After a failure, initError()
    // says why.
    virtual bool init() = 0;
    // Sends one report (byte 0 is the HID report number); the number of bytes
    // written, or a negative value when the transport failed.
    virtual long writeData(const std::vector<unsigned char>& report) = 0;
    // Appends what arrives within about timeoutMs; the number of bytes
    // appended, or a negative value when the device has gone away.
    virtual long readData(std::vector<unsigned char>& data, unsigned timeoutMs) = 0;
    // ORs the 32-bit status or data word of a reply into value (callers set it
    // to 0 first); false when the reply is too short.
    virtual bool getDataFromBuffer(const std::vector<unsigned char>& data, unsigned offset,
                                   unsigned& value) = 0;

    // Why the last init() failed, as an errno value: ENOENT (no such port or
    // device), EACCES (permission denied), EBUSY (in use by another
    // process), ENOTTY (not a serial port), another errno otherwise; 0 after
    // a successful init.
    virtual int initError() const { return 0; }
};

#endif
