// A relay between one client and a TCP port on 127.0.0.1 that can record
// the traffic as exchanges (what the client sent, then what came back), and
// a replay of such exchanges over a plain socket: the baseline of what the
// same bytes and the same answers cost without the library.
#ifndef BENCH_BENCH_RELAY_H
#define BENCH_BENCH_RELAY_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_socket.h"

namespace bench {

struct Exchange {
    std::vector<uint8_t> sent;    // client to server
    std::vector<uint8_t> answer;  // server to client, before the next send
};

class RecordingRelay {
  public:
    explicit RecordingRelay(uint16_t upstream) : upstream_(upstream) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        stop_ = eventfd(0, 0);
        thread_ = std::thread([this] { Run(); });
    }
    ~RecordingRelay() {
        const uint64_t one = 1;
        (void)!write(stop_, &one, sizeof(one));
        thread_.join();
        close(stop_);
        close(listener_);
    }
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    uint16_t port() const { return port_; }
    void Record(bool on) { recording_ = on; }
    std::vector<Exchange> Exchanges() {
        std::lock_guard<std::mutex> guard(lock_);
        return exchanges_;
    }

  private:
    void Note(bool fromClient, const uint8_t* bytes, size_t count) {
        if (!recording_) {
            return;
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (fromClient) {
            if (exchanges_.empty() || !exchanges_.back().answer.empty()) {
                exchanges_.emplace_back();
            }
            exchanges_.back().sent.insert(exchanges_.back().sent.end(), bytes, bytes + count);
        } else if (!exchanges_.empty()) {
            exchanges_.back().answer.insert(exchanges_.back().answer.end(), bytes, bytes + count);
        }
    }

    void Run() {
        pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(waiting, 2, -1) <= 0 || (waiting[1].revents & POLLIN)) {
            return;
        }
        const int client = accept(listener_, nullptr, nullptr);
        const int server = Dial(upstream_);
        const int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}};
        uint8_t buffer[65536];
        while (client >= 0 && server >= 0 && poll(fds, 3, -1) > 0 && !(fds[2].revents & POLLIN)) {
            bool ended = false;
            for (int side = 0; side < 2 && !ended; ++side) {
                if (fds[side].revents == 0) {
                    continue;
                }
                const ssize_t got = recv(fds[side].fd, buffer, sizeof(buffer), 0);
                if (got <= 0) {
                    ended = true;
                    break;
                }
                Note(side == 0, buffer, size_t(got));
                SendAll(fds[1 - side].fd, buffer, size_t(got));
            }
            if (ended) {
                break;
            }
        }
        close(client);
        close(server);
    }

    uint16_t upstream_;
    uint16_t port_ = 0;
    int listener_ = -1;
    int stop_ = -1;
    std::atomic<bool> recording_{false};
    std::mutex lock_;
    std::vector<Exchange> exchanges_;
    std::thread thread_;
    friend struct Replay;
};

// Sends each exchange's bytes over a plain socket to port and waits for as
// many bytes as its answer had (2 s at most each). The seconds it took and
// how many answers differed from the recorded ones; seconds < 0 on failure.
struct Replay {
    double seconds = -1;
    size_t differing = 0;

    Replay(uint16_t port, const std::vector<Exchange>& exchanges) {
        const int fd = Dial(port);
        if (fd < 0) {
            return;
        }
        std::vector<uint8_t> answer;
        const auto start = std::chrono::steady_clock::now();
        for (const Exchange& exchange : exchanges) {
            if (!SendAll(fd, exchange.sent.data(), exchange.sent.size())) {
                close(fd);
                return;
            }
            answer.resize(exchange.answer.size());
            size_t have = 0;
            while (have < answer.size()) {
                pollfd readable{fd, POLLIN, 0};
                if (poll(&readable, 1, 2000) <= 0) {
                    close(fd);
                    return;
                }
                const ssize_t got = recv(fd, answer.data() + have, answer.size() - have, 0);
                if (got <= 0) {
                    close(fd);
                    return;
                }
                have += size_t(got);
            }
            differing += answer != exchange.answer ? 1 : 0;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        close(fd);
    }
};

}  // namespace bench

#endif
