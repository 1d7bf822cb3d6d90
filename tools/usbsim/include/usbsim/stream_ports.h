// USB devices that follow byte streams the way a real module's USB device
// follows the module: each port is plugged while its stream lives, unplugged
// when the stream ends (the module restarted or left), and plugged again, as
// a new device, once its source yields a live stream again. The bulk
// endpoints carry the stream; usually the source is a module simulator's
// in-process link (modsim::Simulator::connectStream).
//
// One thread follows every port, so the testbed is changed from one place.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "usbsim/testbed.h"

namespace usbsim {

class StreamPorts {
  public:
    // A live stream (a descriptor the port then owns), or -1 while there is
    // none. A stream that has already ended counts as none.
    using Source = std::function<int()>;
    // After each plug (present) and unplug, with the port's plugs so far.
    using Notify = std::function<void(const DeviceSpec& spec, bool present, int plugs)>;

    explicit StreamPorts(Testbed& bed);
    // Stops following; devices that are plugged stay in the testbed.
    ~StreamPorts();
    StreamPorts(const StreamPorts&) = delete;
    StreamPorts& operator=(const StreamPorts&) = delete;

    // Called on the caller's thread for plugs made by add(), on the ports'
    // thread afterwards. Set it before add().
    void onChange(Notify notify) { notify_ = std::move(notify); }
    // Adds a port and plugs it at once when its source has a live stream.
    // Only before start().
    void add(const DeviceSpec& spec, Source source);
    // Follows the streams on a thread of its own.
    void start();

  private:
    struct Port;
    bool plug(Port& port);
    void unplug(Port& port);
    void run();

    Testbed& bed_;
    Notify notify_;
    std::vector<std::unique_ptr<Port>> ports_;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace usbsim
