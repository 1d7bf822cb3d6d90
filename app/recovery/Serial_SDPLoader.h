// The i.MX ROM serial downloader on a serial port (115200 8N1, raw). Commands
// go without their report number; replies are the 4-byte security mode and
// then the 4-byte status or data word.
#ifndef APP_RECOVERY_SERIAL_SDPLOADER_H
#define APP_RECOVERY_SERIAL_SDPLOADER_H

#include <memory>
#include <vector>

#include "app/recovery/SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    // path must outlive the object.
    explicit Serial_SDPLoader(const char* path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    // Opens the port exclusively (an advisory lock and TIOCEXCL); a port
    // another process holds fails with EBUSY in initError().
    bool init() override;
    // Gives up (returning what was written, or -1 when nothing was) after
    // about a second in which the port takes nothing, and at once when the
    // port has gone away.
    long writeData(const std::vector<unsigned char>& report) override;
    // Collects what arrives within timeoutMs; -1 when the port has gone away
    // and nothing came.
    long readData(std::vector<unsigned char>& data, unsigned timeoutMs) override;
    bool getDataFromBuffer(const std::vector<unsigned char>& data, unsigned offset,
                           unsigned& value) override;
    int initError() const override;

    static constexpr int kWriteStallMs = 1000;

  private:
    std::unique_ptr<PrivateSerial_SDPLoader> port;
};

#endif
