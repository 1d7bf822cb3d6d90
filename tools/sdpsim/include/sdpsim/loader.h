// The recovery loader the processor runs after the jump: a simulated module
// (modsim, with the recovery identifiers) on a simulated USB device
// (usbsim). When the module restarts (a reboot after new firmware), the USB
// device goes away and a new one appears when the module is back.
#pragma once

#include <functional>
#include <memory>

#include "sdpsim/engine.h"

namespace modsim {
class Simulator;
}
namespace usbsim {
class StreamPorts;
class Testbed;
}  // namespace usbsim

namespace sdpsim {

class RecoveryLoader {
  public:
    // Called each time the loader enumerates.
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
    usbsim::Testbed& bed_;
    Config config_;
    Engine& engine_;
    PlugFn onPlug_;
    std::unique_ptr<modsim::Simulator> sim_;
    std::unique_ptr<usbsim::StreamPorts> port_;
};

}  // namespace sdpsim
