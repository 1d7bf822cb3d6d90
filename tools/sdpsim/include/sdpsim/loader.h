// The recovery loader the processor runs after the jump: a simulated module
// (modsim, with the recovery identifiers) on a simulated USB device
// (usbsim). When the module restarts (a reboot after new firmware), the USB
// device goes away and a new one appears when the module is back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "sdpsim/engine.h"

namespace modsim {
class Simulator;
}
namespace usbsim {
class Device;
class Testbed;
}  // namespace usbsim

namespace sdpsim {

class RecoveryLoader {
  public:
    // Called (on the loader's thread) each time the loader enumerates.
    using PlugFn = std::function<void(uint32_t serial)>;

    RecoveryLoader(usbsim::Testbed& bed, const Config& config, Engine& engine);
    ~RecoveryLoader();
    RecoveryLoader(const RecoveryLoader&) = delete;
    RecoveryLoader& operator=(const RecoveryLoader&) = delete;

    void onPlug(PlugFn plug) { onPlug_ = std::move(plug); }
    // Starts the module and plugs it in; throws when modsim cannot start.
    void start();
    // Writes the module's state file (modsim's format, with its flash image
    // beside it) when one is configured. Thread-safe.
    void writeState();

  private:
    bool plug();
    void unplug();
    void run();

    usbsim::Testbed& bed_;
    Config config_;
    Engine& engine_;
    PlugFn onPlug_;
    std::unique_ptr<modsim::Simulator> sim_;
    usbsim::Device* device_ = nullptr;
    int hostSide_ = -1;    // our end of the pipe usbsim's device holds
    int moduleSide_ = -1;  // the module's link
    int plugs_ = 0;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace sdpsim
