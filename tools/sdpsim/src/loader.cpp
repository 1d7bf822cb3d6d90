#include "sdpsim/loader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "modsim/config.h"
#include "modsim/simulator.h"
#include "usbsim/testbed.h"

namespace sdpsim {

namespace {

// While the module is away (restarting), look for it this often.
const int kReplugPollMs = 100;

std::string sSerialText(uint32_t serial) {
    char text[12];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Moves what one side has to the other; false when the source ended.
bool sForward(int from, int to) {
    uint8_t bytes[4096];
    const ssize_t n = read(from, bytes, sizeof bytes);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        return false;
    }
    for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = write(to, bytes + done, static_cast<size_t>(n - done));
        if (w > 0) {
            done += w;
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p = {to, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) {
                return false;
            }
        } else if (!(w < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

}  // namespace

RecoveryLoader::RecoveryLoader(usbsim::Testbed& bed, const Config& config, Engine& engine)
    : bed_(bed), config_(config), engine_(engine) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

RecoveryLoader::~RecoveryLoader() {
    writeState();
    stopping_ = true;
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // The loop also ends on its next poll.
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (sim_) {
        sim_->stop();
    }
    if (hostSide_ >= 0) {
        close(hostSide_);
    }
    if (moduleSide_ >= 0) {
        close(moduleSide_);
    }
    close(wakeFd_);
}

void RecoveryLoader::start() {
    modsim::SimConfig config;
    config.stateFile = config_.loaderStateFile;
    std::string spec = "serial=" + sSerialText(config_.loaderSerial) +
                       ",recovery=1,ids=" + sSerialText(config_.loaderIds[0]) + "/" +
                       sSerialText(config_.loaderIds[1]) + "/" + sSerialText(config_.loaderIds[2]) +
                       "/" + sSerialText(config_.loaderIds[3]) + ",name=Recovery loader";
    if (!config_.loaderModule.empty()) {
        spec += "," + config_.loaderModule;
    }
    config.modules.push_back(modsim::parseModuleSpec(spec + ",transport=none", false));
    sim_.reset(new modsim::Simulator(config));
    sim_->open();
    sim_->start();
    thread_ = std::thread([this] { run(); });
}

void RecoveryLoader::writeState() {
    if (sim_ && !config_.loaderStateFile.empty()) {
        sim_->writeState();
    }
}

// A link to the module, when it is there (a link to a restarting module is
// closed at once), bridged to a new USB device.
bool RecoveryLoader::plug() {
    const int link = sim_->connectStream(config_.loaderSerial);
    if (link < 0) {
        return false;
    }
    pollfd p = {link, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN)) != 0) {
        close(link);
        return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        close(link);
        return false;
    }
    fcntl(link, F_SETFL, fcntl(link, F_GETFL) | O_NONBLOCK);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    moduleSide_ = link;
    hostSide_ = pair[0];
    usbsim::DeviceSpec spec;
    spec.serial = sSerialText(config_.loaderSerial);
    device_ = &bed_.add(spec);
    device_->attachPipe(pair[1]);
    plugs_++;
    engine_.note("loader", {{"serial", spec.serial}, {"present", true}, {"enumerations", plugs_}});
    if (onPlug_) {
        onPlug_(config_.loaderSerial);
    }
    return true;
}

void RecoveryLoader::unplug() {
    if (device_ != nullptr) {
        bed_.remove(*device_);
        device_ = nullptr;
    }
    close(hostSide_);
    close(moduleSide_);
    hostSide_ = moduleSide_ = -1;
    engine_.note("loader", {{"serial", sSerialText(config_.loaderSerial)},
                            {"present", false},
                            {"enumerations", plugs_}});
}

void RecoveryLoader::run() {
    plug();
    while (!stopping_) {
        std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}};
        if (device_ != nullptr) {
            fds.push_back({hostSide_, POLLIN, 0});
            fds.push_back({moduleSide_, POLLIN, 0});
        }
        const int ready = poll(fds.data(), fds.size(), device_ != nullptr ? -1 : kReplugPollMs);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (stopping_) {
            return;
        }
        if (device_ == nullptr) {
            plug();
            continue;
        }
        bool ok = true;
        if (fds[1].revents != 0) {
            ok = sForward(hostSide_, moduleSide_);
        }
        if (ok && fds[2].revents != 0) {
            ok = sForward(moduleSide_, hostSide_);
        }
        if (!ok) {
            unplug();
        }
    }
}

}  // namespace sdpsim
