// Pieces shared by the object-layer tests: TCP link specifications for the
// in-process simulator, modules with network sharing off, and a scripted
// module peer on 127.0.0.1 that answers packets as a test says (for exact
// wire bytes and answers the simulator never gives).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/Module.h"
#include "modsim/simulator.h"

namespace apitest {

using Bytes = std::vector<uint8_t>;
using Vexmoran::Quillarex::Module;
using Vexmoran::Quillarex::NimbusConfig;

// One packet as the peer sees it on the wire, an address byte and its payload; equality compares
// both, so tests can compare the peer's received() list directly against expected packets.
struct Pkt {
    uint8_t address = 0;
    Bytes data;
    bool operator==(const Pkt& o) const { return address == o.address && data == o.data; }
};

// Prints the address and each byte in decimal, so gtest failures read like "[2: 93 1 0]" for
// address 2 carrying 93, 1, 0.
inline std::ostream& operator<<(std::ostream& os, const Pkt& p) {
    os << "[" << int(p.address) << ":";
    for (uint8_t b : p.data)
        os << " " << int(b);
    return os << "]";
}

inline linkSpec tcpSpec(uint32_t serial, uint16_t port) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = serial;
    // The link always targets loopback; the port is stored as given, and the serial is the module
    // the link expects to find there.
    inet_pton(AF_INET, "127.0.0.1", &spec.t.ip.ip_address);
    spec.t.ip.ip_port = port;
    return spec;
}

inline linkSpec serialSpec(uint32_t serial, const std::string& path, uint32_t baud = 115200) {
    linkSpec spec{};
    spec.type = SERIAL;
    spec.serial_num = serial;
    spec.t.serial.baud_rate = baud;
    // Copies at most one byte less than the buffer, so the zero left by spec{} always terminates
    // it; a longer path is cut short.
    std::strncpy(spec.t.serial.serial_port, path.c_str(), sizeof spec.t.serial.serial_port - 1);
    return spec;
}

// As the application configures every module: no sharing, no fallback.
inline NimbusConfig directOnly() {
    NimbusConfig config;
    config.enabled = false;
    config.fallback = false;
    return config;
}

// Every sub-module spec is attached to the last module in the list, so sub-modules can only
// describe that one module.
inline std::unique_ptr<modsim::Simulator> startSim(const std::vector<std::string>& modules,
                                                   const std::vector<std::string>& subs = {}) {
    modsim::SimConfig config;
    for (const auto& m : modules)
        config.modules.push_back(modsim::parseModuleSpec(m, false));
    for (const auto& s : subs)
        config.modules.back().subModules.push_back(modsim::parseModuleSpec(s, true));
    auto sim = std::make_unique<modsim::Simulator>(config);
    sim->open();
    sim->start();
    return sim;
}

// One module (modsim --module syntax) with faults (--fault syntax).
inline std::unique_ptr<modsim::Simulator> startSimWithFaults(
    const std::string& module, const std::vector<std::string>& faults) {
    modsim::SimConfig config;
    config.modules.push_back(modsim::parseModuleSpec(module, false));
    // Faults go to the single module parsed just above; open() runs before start().
    for (const auto& f : faults)
        config.modules.back().faults.push_back(modsim::parseFault(f));
    auto sim = std::make_unique<modsim::Simulator>(config);
    sim->open();
    sim->start();
    return sim;
}

inline int64_t counter(modsim::Simulator& sim, const char* serial, const char* name) {
    auto state = sim.state();
    auto& counters = state["modules"][serial]["counters"];
    // A counter the simulator has never reported reads as 0 instead of failing, so a before/after
    // difference still works from zero.
    return counters.contains(name) ? counters[name].get<int64_t>() : 0;
}

// A module played by the test: one TCP connection on 127.0.0.1, every
// packet handed to the handler, whose packets go back at once.
class ScriptedPeer {
  public:
    using Handler = std::function<std::vector<Pkt>(const Pkt&)>;

    // address: the module address with which synchronisation requests are
    // answered; 0 leaves them unanswered.
    explicit ScriptedPeer(uint8_t address, Handler handler = nullptr)
        : address_(address), handler_(std::move(handler)) {
        // The port in sa is left at zero, so the kernel picks a free port; getsockname then reads
        // that port back into port_.
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listener_, 4);
        socklen_t len = sizeof sa;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        // The pipe lets the destructor interrupt run(), whose poll otherwise blocks with no
        // timeout.
        if (pipe(wake_) != 0)
            ADD_FAILURE() << "pipe";
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        // One byte on the pipe makes run() see fds[0] ready and leave its loop; join() must come
        // before the closes because run() still polls these descriptors.
        char b = 0;
        if (write(wake_[1], &b, 1) != 1)
            ADD_FAILURE() << "wake";
        thread_.join();
        close(listener_);
        close(wake_[0]);
        close(wake_[1]);
    }

    uint16_t port() const { return port_; }

    // Packets received so far, synchronisation and route forcing excluded.
    std::vector<Pkt> received() {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }
    // Waits up to 2 s until n packets were received.
    bool awaitReceived(size_t n) {
        std::unique_lock<std::mutex> g(lock_);
        return arrived_.wait_for(g, std::chrono::seconds(2), [&] { return received_.size() >= n; });
    }
    // Sends packets unasked.
    void push(const std::vector<Pkt>& packets) {
        // Holding lock_ keeps these bytes from interleaving with handler answers sent from run();
        // with no connection they are discarded.
        std::lock_guard<std::mutex> g(lock_);
        sendLocked(packets);
    }

  private:
    // Wire framing is address, length, payload; the caller holds lock_, and payloads are assumed
    // to fit the one-byte length.
    void sendLocked(const std::vector<Pkt>& packets) {
        Bytes wire;
        for (const Pkt& p : packets) {
            wire.push_back(p.address);
            wire.push_back(uint8_t(p.data.size()));
            wire.insert(wire.end(), p.data.begin(), p.data.end());
        }
        if (conn_ >= 0 && !wire.empty())
            ::send(conn_, wire.data(), wire.size(), MSG_NOSIGNAL);
    }

    // Polls the wake pipe plus the listener while unconnected, or the connection once accepted, so
    // one connection is served at a time; after the connection ends, listening resumes and a
    // reconnect is accepted.
    void run() {
        Bytes buffer;
        for (;;) {
            pollfd fds[2] = {{wake_[0], POLLIN, 0}, {conn_ >= 0 ? conn_ : listener_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[0].revents)
                break;
            if (!fds[1].revents)
                continue;
            if (conn_ < 0) {
                int c = accept(listener_, nullptr, nullptr);
                int one = 1;
                // Disables Nagle so short answers leave at once rather than waiting to be
                // coalesced.
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::lock_guard<std::mutex> g(lock_);
                conn_ = c;
                continue;
            }
            uint8_t tmp[4096];
            ssize_t n = recv(conn_, tmp, sizeof tmp, 0);
            if (n <= 0) {
                std::lock_guard<std::mutex> g(lock_);
                close(conn_);
                conn_ = -1;
                continue;
            }
            // TCP may split or join packets, so bytes accumulate until whole frames are present.
            buffer.insert(buffer.end(), tmp, tmp + n);
            // Example: buffer 06 03 0A 0B 0C 07 yields packet 6 with data 0A 0B 0C, erases five
            // bytes, and leaves 07 waiting for its length.
            while (buffer.size() >= 2 && buffer.size() >= size_t(buffer[1]) + 2) {
                Pkt p{buffer[0], Bytes(buffer.begin() + 2, buffer.begin() + 2 + buffer[1])};
                buffer.erase(buffer.begin(), buffer.begin() + 2 + buffer[1]);
                std::lock_guard<std::mutex> g(lock_);
                // Synchronisation requests are answered with an empty packet from address_ and are
                // never recorded or handed to the handler.
                if (p.address == 0xAD && p.data.empty()) {
                    if (address_)
                        sendLocked({{address_, {}}});
                    continue;
                }
                if (p.address == 0xAF)
                    continue;
                // Recorded before the handler runs; the handler runs while lock_ is held, so it
                // must not call received(), awaitReceived() or push().
                received_.push_back(p);
                arrived_.notify_all();
                if (handler_)
                    sendLocked(handler_(p));
            }
        }
        if (conn_ >= 0)
            close(conn_);
    }

    uint8_t address_;
    Handler handler_;
    int listener_ = -1;
    // A value of -1 means no connection; lock_ guards its changes, received_, and every send.
    int conn_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Pkt> received_;
    std::thread thread_;
};

}  // namespace apitest
