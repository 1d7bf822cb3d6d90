/*
 * Bridges each port's source stream to a simulated USB device. plug asks the source for a file
 * descriptor, makes a socket pair, gives one end to a new testbed device and keeps the other as
 * hostSide. One thread in run polls both sides of every plugged port and copies bytes across with
 * sForward; when either side ends or fails, the port is unplugged and its device removed.
 * Unplugged ports are retried every kReplugInterval, and notify_, when set, hears each plug and
 * unplug with the port's plug count.
 */
#include "usbsim/stream_ports.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace usbsim {

namespace {

// While a port's source has no stream (its module restarting), ask again
// this often.
const auto kReplugInterval = std::chrono::milliseconds(100);

// Moves what one side has to the other; false when the source ended.
bool sForward(int from, int to) {
    // Moves at most one 4096-byte read per call. A read that would block or was interrupted
    // returns true with nothing moved, and a zero-byte read means the source closed.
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
            // The receiver is full: wait up to one second for room, and give up on the stream if
            // none comes.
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

struct StreamPorts::Port {
    DeviceSpec spec;
    Source source;
    Device* device = nullptr;
    int hostSide = -1;    // our end of the pipe the device holds
    int moduleSide = -1;  // the source's stream
    int plugs = 0;
    std::chrono::steady_clock::time_point lastTry;
};

// The eventfd lets the destructor wake run out of a poll that has no timeout.
StreamPorts::StreamPorts(Testbed& bed) : bed_(bed) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

StreamPorts::~StreamPorts() {
    // stopping_ is set before the wake, so run returns as soon as its poll ends.
    stopping_ = true;
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // The loop also ends on its next wake-up.
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // hostSide and moduleSide are opened and closed together, so checking one covers both.
    for (auto& port : ports_) {
        if (port->hostSide >= 0) {
            close(port->hostSide);
            close(port->moduleSide);
        }
    }
    close(wakeFd_);
}

void StreamPorts::add(const DeviceSpec& spec, Source source) {
    // Ports are held by pointer, so the Port references kept by plug and run stay valid while
    // ports_ grows. A failed first plug is retried by run.
    ports_.emplace_back(new Port);
    Port& port = *ports_.back();
    port.spec = spec;
    port.source = std::move(source);
    plug(port);
}

void StreamPorts::start() {
    thread_ = std::thread([this] { run(); });
}

// A live stream from the source, bridged to a new USB device.
bool StreamPorts::plug(Port& port) {
    port.lastTry = std::chrono::steady_clock::now();
    // The source returns a negative value while it has no stream to give.
    const int link = port.source();
    if (link < 0) {
        return false;
    }
    pollfd p = {link, POLLIN, 0};
    // A stream that has already hung up, or already has bytes waiting at plug time, is closed and
    // the plug counts as failed, to be tried again after kReplugInterval.
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN)) != 0) {
        close(link);
        return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        close(link);
        return false;
    }
    // Both ends that this side reads are made non-blocking for sForward; the device's end is made
    // non-blocking by attachPipe.
    fcntl(link, F_SETFL, fcntl(link, F_GETFL) | O_NONBLOCK);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    port.moduleSide = link;
    port.hostSide = pair[0];
    port.device = &bed_.add(port.spec);
    port.device->attachPipe(pair[1]);
    port.plugs++;
    if (notify_) {
        notify_(port.spec, true, port.plugs);
    }
    return true;
}

// Removing the device completes its parked URBs with ENODEV. Both stream ends are then closed, and
// the port waits for its next plug.
void StreamPorts::unplug(Port& port) {
    bed_.remove(*port.device);
    port.device = nullptr;
    close(port.hostSide);
    close(port.moduleSide);
    port.hostSide = port.moduleSide = -1;
    // A device that left takes a moment to enumerate again.
    port.lastTry = std::chrono::steady_clock::now();
    if (notify_) {
        notify_(port.spec, false, port.plugs);
    }
}

// The poll set is rebuilt on each pass. Slot 0 is wakeFd_, followed by two slots per plugged port,
// host side then module side, and owners names the port for each slot. While any port is
// unplugged, poll wakes every 100 ms to retry it; otherwise it waits without limit.
void StreamPorts::run() {
    while (!stopping_) {
        std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}};
        std::vector<Port*> owners = {nullptr};
        bool waiting = false;
        for (auto& port : ports_) {
            if (port->device != nullptr) {
                fds.push_back({port->hostSide, POLLIN, 0});
                fds.push_back({port->moduleSide, POLLIN, 0});
                owners.push_back(port.get());
                owners.push_back(port.get());
            } else {
                waiting = true;
            }
        }
        const int timeout = waiting ? static_cast<int>(kReplugInterval.count()) : -1;
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            return;
        }
        if (stopping_) {
            return;
        }
        for (size_t i = 1; i < fds.size(); i += 2) {
            Port& port = *owners[i];
            bool ok = true;
            if (fds[i].revents != 0) {
                ok = sForward(port.hostSide, port.moduleSide);
            }
            // The module side is forwarded only if the host side did not just fail, so an
            // unplugged port is not touched again.
            if (ok && fds[i + 1].revents != 0) {
                ok = sForward(port.moduleSide, port.hostSide);
            }
            if (!ok) {
                unplug(port);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto& port : ports_) {
            if (port->device == nullptr && now - port->lastTry >= kReplugInterval) {
                plug(*port);
            }
        }
    }
}

}  // namespace usbsim
