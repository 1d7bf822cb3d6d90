// The ROM downloader as a USB-HID device (vendor 0x1FC9, product 0x0130 by
// default): commands in report 1, file data in report 2, replies as report 3
// (security mode) and report 4 (status or data word). At the jump the HID
// device goes away and, unless switched off, the recovery loader enumerates.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sdpsim/engine.h"
#include "sdpsim/loader.h"
#include "usbsim/testbed.h"

namespace sdpsim {

class HidSim {
  public:
    HidSim(usbsim::Testbed& bed, const Config& config, uint16_t vendor = 0x1FC9,
           uint16_t product = 0x0130);
    ~HidSim();
    HidSim(const HidSim&) = delete;
    HidSim& operator=(const HidSim&) = delete;

    Engine& engine() { return engine_; }
    usbsim::HidDevice& device() { return device_; }
    // Called on a worker thread when the loader enumerates.
    void onLoader(RecoveryLoader::PlugFn plug) { onLoader_ = std::move(plug); }
    // Writes the state file, and the loader module's when it runs.
    void writeState();

  private:
    void afterJump();

    usbsim::Testbed& bed_;
    Config config_;
    Engine engine_;
    usbsim::HidDevice& device_;
    RecoveryLoader::PlugFn onLoader_;
    std::unique_ptr<RecoveryLoader> loader_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool jumped_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace sdpsim
