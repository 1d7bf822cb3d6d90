// One simulated chip on a pseudo-terminal: the event loop that moves bytes
// between the terminal and the boot loader, paces them at the line's rate
// when asked, and keeps the state file and the transcript.
#ifndef LPCSIM_SIMULATOR_H
#define LPCSIM_SIMULATOR_H

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lpcsim/chip.h"
#include "lpcsim/isp.h"
#include "lpcsim/line_clock.h"
#include "lpcsim/options.h"

namespace lpcsim {

class Simulator {
  public:
    // Loads the state file when it exists; throws std::runtime_error when it
    // cannot be read or has the wrong size.
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the pseudo-terminal; throws std::runtime_error.
    void Open();
    // The path the host opens.
    const std::string& path() const { return path_; }

    // Serves the terminal until stopFd becomes readable, then saves the
    // state file. Sleeps in poll() while idle.
    void Run(int stopFd);

    // In-process use: Open and Run on a thread of its own; Stop ends it.
    void Start();
    void Stop();

    // The flash image; read it while the simulator is stopped.
    const std::vector<uint8_t>& flash() const { return chip_.flash(); }

  private:
    void Receive(int64_t now);
    void Deliver(int64_t now);
    void Flush(int64_t now);
    void SaveState();
    unsigned Rate() const;

    Options options_;
    Chip chip_;
    std::ofstream transcript_;
    std::ofstream wire_;
    Isp isp_;
    int master_ = -1;
    int heldSlave_ = -1;
    std::string path_;
    LineClock inbound_;
    LineClock outbound_;
    bool outputBlocked_ = false;
    int stopFd_ = -1;  // for Start/Stop
    std::thread thread_;
};

}  // namespace lpcsim

#endif
