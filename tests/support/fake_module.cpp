/*
 * Plays one module over a single TCP connection. The constructor starts a thread that waits for
 * the host, then reads bytes and cuts them into packets whose second byte gives the data length.
 * It records every packet except synchronisation requests under the mutex, and writes all the
 * answers from one read together. Send lets the test push bytes from its own thread through the
 * shared connection descriptor. The destructor stops the loop, joins the thread and only then
 * closes the connection.
 */
#include "support/fake_module.h"

#include <poll.h>
#include <unistd.h>

namespace qxtest {

// thread_ is declared last, so listener_ and the other members already exist when Run starts on
// the new thread.
FakeModule::FakeModule(uint8_t address, uint8_t model)
    : address_(address), model_(model), thread_([this] { Run(); }) {}

FakeModule::~FakeModule() {
    // Run sees this within one Accept timeout (100 ms) or one poll timeout (50 ms).
    running_ = false;
    // Joining before closing means Run can never read from a descriptor that has already been
    // closed.
    thread_.join();
    // exchange leaves -1 behind, so a later Send reports failure instead of writing to a closed
    // descriptor.
    const int connection = connection_.exchange(-1);
    if (connection >= 0) {
        close(connection);
    }
}

std::vector<std::vector<uint8_t>> FakeModule::received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

bool FakeModule::Send(const std::vector<uint8_t>& bytes) {
    const int connection = connection_.load();
    return connection >= 0 && SendAll(connection, bytes);
}

void FakeModule::Run() {
    int connection = -1;
    while (running_ && connection < 0) {
        connection = listener_.Accept(std::chrono::milliseconds(100));
    }
    // Publishes the connection for Send; it stays -1 if the module was stopped before the host
    // connected.
    connection_ = connection;
    std::vector<uint8_t> pending;
    while (running_ && connection >= 0) {
        pollfd wait{connection, POLLIN, 0};
        // Timeouts and poll errors both loop back, so running_ is checked again at least every 50
        // ms.
        if (poll(&wait, 1, 50) <= 0) {
            continue;
        }
        uint8_t chunk[512];
        const ssize_t got = read(connection, chunk, sizeof chunk);
        // A result of 0 means the host closed its end; that, or a read error, ends the thread.
        if (got <= 0) {
            break;
        }
        pending.insert(pending.end(), chunk, chunk + got);
        std::vector<uint8_t> answers;
        // A packet is an address byte, a length byte and that many data bytes: {6, 2, 0x49, 0xFF}
        // is complete at 4 bytes. A partial packet waits in pending for the next read.
        while (pending.size() >= 2 && pending.size() >= static_cast<size_t>(pending[1]) + 2) {
            std::vector<uint8_t> packet(pending.begin(), pending.begin() + pending[1] + 2);
            pending.erase(pending.begin(), pending.begin() + pending[1] + 2);
            // A synchronisation request has first byte 0xAD and no data; it is answered with this
            // address and length 0 and is not recorded.
            if (packet[0] == 0xAD && packet[1] == 0) {
                answers.insert(answers.end(), {address_, 0});
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                received_.push_back(packet);
            }
            if (packet[0] == 0xAF) {
                continue;  // route forcing is taken silently
            }
            // The model query has data 03 48 20; the answer repeats it with length 4 and appends
            // model_.
            if (packet.size() == 5 && packet[2] == 0x03 && packet[3] == 0x48 && packet[4] == 0x20) {
                answers.insert(answers.end(), {address_, 4, 0x03, 0x48, 0x20, model_});
                continue;
            }
            // 29 bytes is the address, the length and 27 data bytes; only such packets whose last
            // byte has its top bit set go unanswered.
            const bool arrayContinues =
                packet.size() >= 29 && (packet.back() & 0x80) != 0;  // full, announces more
            const bool silent = packet.size() > 2 && packet[2] == kSilent;
            if (!arrayContinues && !silent) {
                answers.insert(answers.end(), packet.begin(), packet.end());
            }
        }
        if (!answers.empty()) {
            SendAll(connection, answers);
        }
    }
}

}  // namespace qxtest
