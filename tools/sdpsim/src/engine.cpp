/*
 * Implements the protocol engine and the serial framer that feeds it. SerialFramer::feed sends
 * bytes to Engine::data while a write-file command awaits its file, and otherwise collects them
 * into a 16-byte command for Engine::command. Each engine method updates the JSON state under mu_
 * and rewrites the state file while still holding it. It then unlocks before calling the reply
 * callback, so a callback may reenter the engine without deadlocking. Each reply carries the
 * security mode word, followed by an optional little-endian status or data word.
 */
#include "sdpsim/engine.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace sdpsim {

namespace {

// Command types; a valid command repeats its type in its first two bytes.
const uint8_t kReadRegister = 0x01;
const uint8_t kWriteFile = 0x04;
const uint8_t kErrorStatus = 0x05;
const uint8_t kJumpAddress = 0x0B;

// Command fields are big-endian: {0x40,0x1F,0x44,0x10} gives 0x401F4410.
uint32_t sBigEndian(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string sHex(uint32_t value) {
    char text[12];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string sHexBytes(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool sCommandType(uint8_t b) {
    return b == kReadRegister || b == kWriteFile || b == kErrorStatus || b == kJumpAddress;
}

}  // namespace

// Reply words go out little-endian, so 0x12345678 is sent as 78 56 34 12.
Bytes LittleEndian(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

Engine::Engine(const Config& config, const std::string& mode) : config_(config) {
    state_ = {
        {"mode", mode},
        {"commands", {{"error-status", 0}, {"read-register", 0}, {"write-file", 0}, {"jump", 0}}},
        {"writes", nlohmann::json::array()},
        {"reads", nlohmann::json::array()},
        {"jump", nullptr},
        {"dropped_bytes", 0},
        {"transcript", nlohmann::json::array()}};
    writeStateLocked();
}

Engine::~Engine() {
    std::lock_guard<std::mutex> lock(mu_);
}

// A silent engine, or one with no reply callback, drops every reply, but the command is still
// recorded.
void Engine::reply(const Bytes& data) {
    if (config_.silent || !reply_) {
        return;
    }
    reply_(LittleEndian(config_.hab), data);
}

void Engine::event(const nlohmann::json& e) {
    state_["transcript"].push_back(e);
}

void Engine::command(const uint8_t* bytes) {
    const uint8_t type = bytes[0];
    // The address is in bytes 2 to 5 and the count in bytes 7 to 10; byte 6 is not read.
    const uint32_t address = sBigEndian(bytes + 2);
    const uint32_t count = sBigEndian(bytes + 7);
    std::unique_lock<std::mutex> lock(mu_);
    // Both type bytes must match and name a known command; anything else is logged as unknown and
    // gets no reply.
    if (type != bytes[1] || !sCommandType(type)) {
        event({{"command", "unknown"}, {"type", type}});
        writeStateLocked();
        return;
    }
    switch (type) {
        case kErrorStatus: {
            state_["commands"]["error-status"] = state_["commands"]["error-status"].get<int>() + 1;
            event({{"command", "error-status"}});
            writeStateLocked();
            lock.unlock();
            reply(LittleEndian(kStatusOk));
            return;
        }
        case kReadRegister: {
            state_["commands"]["read-register"] =
                state_["commands"]["read-register"].get<int>() + 1;
            state_["reads"].push_back(sHex(address));
            event({{"command", "read-register"}, {"address", sHex(address)}, {"count", count}});
            writeStateLocked();
            lock.unlock();
            uint32_t value = 0;
            // Only the two fuse addresses return configured words; any other address reads as
            // zero.
            if (address == 0x401F4410u) {
                value = config_.fuses[0];
            } else if (address == 0x401F4420u) {
                value = config_.fuses[1];
            }
            reply(LittleEndian(value));
            return;
        }
        case kWriteFile: {
            state_["commands"]["write-file"] = state_["commands"]["write-file"].get<int>() + 1;
            event({{"command", "write-file"}, {"address", sHex(address)}, {"length", count}});
            fileAddress_ = address;
            fileLength_ = count;
            file_.clear();
            // A zero-length file completes at once with its completion status, and it leaves no
            // entry in writes, since that entry is added only in data.
            receiving_ = count > 0;
            chattered_ = false;
            writeStateLocked();
            if (count == 0) {
                lock.unlock();
                reply(LittleEndian(config_.badStatus ? kBadCompletion : kCompletion));
            }
            return;
        }
        case kJumpAddress: {
            state_["commands"]["jump"] = state_["commands"]["jump"].get<int>() + 1;
            state_["jump"] = sHex(address);
            event({{"command", "jump"}, {"address", sHex(address)}});
            writeStateLocked();
            lock.unlock();
            reply({});
            // The jump handler runs after the empty reply, and never when silent.
            if (jump_ && !config_.silent) {
                jump_(address);
            }
            return;
        }
    }
}

bool Engine::expectingData() const {
    std::lock_guard<std::mutex> lock(mu_);
    return receiving_;
}

size_t Engine::data(const uint8_t* bytes, size_t length) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!receiving_) {
        return 0;
    }
    // Takes no more than the file still needs: with 10 bytes expected and 16 fed, take is 10, and
    // the framer treats the other 6 as command bytes.
    const size_t take = std::min<size_t>(length, fileLength_ - file_.size());
    file_.insert(file_.end(), bytes, bytes + take);
    if (file_.size() < fileLength_) {
        // The chatter fault sends one extra status word per file, on the first chunk that leaves
        // the file incomplete.
        if (config_.chatter && !chattered_) {
            chattered_ = true;
            event({{"fault", "chatter"}});
            writeStateLocked();
            lock.unlock();
            reply(LittleEndian(kStatusOk));
        }
        return take;
    }
    receiving_ = false;
    const uint32_t status = config_.badStatus ? kBadCompletion : kCompletion;
    // The whole file is kept in the state as lowercase hexadecimal, so the state file grows by two
    // characters per file byte.
    state_["writes"].push_back({{"address", sHex(fileAddress_)},
                                {"length", fileLength_},
                                {"status", sHex(status)},
                                {"data", sHexBytes(file_)}});
    event({{"file-complete", sHex(fileAddress_)}, {"length", fileLength_}});
    writeStateLocked();
    lock.unlock();
    reply(LittleEndian(status));
    return take;
}

void Engine::dropped(size_t count) {
    std::lock_guard<std::mutex> lock(mu_);
    state_["dropped_bytes"] = state_["dropped_bytes"].get<size_t>() + count;
    writeStateLocked();
}

void Engine::note(const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> lock(mu_);
    state_[key] = value;
    writeStateLocked();
}

nlohmann::json Engine::state() const {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
}

void Engine::writeState() const {
    std::lock_guard<std::mutex> lock(mu_);
    writeStateLocked();
}

// Written to a temporary file and renamed, so a reader never sees half.
void Engine::writeStateLocked() const {
    if (config_.stateFile.empty()) {
        return;
    }
    const std::string temporary = config_.stateFile + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << state_.dump(2) << "\n";
        // A failed write leaves the previous state file in place and the temporary file behind.
        if (!out) {
            return;
        }
    }
    if (rename(temporary.c_str(), config_.stateFile.c_str()) != 0) {
        unlink(temporary.c_str());
    }
}

void SerialFramer::feed(const uint8_t* bytes, size_t length) {
    size_t i = 0;
    while (i < length) {
        // File data goes to the engine only between commands; a partial command in pending_ takes
        // precedence.
        if (pending_.empty() && engine_.expectingData()) {
            i += engine_.data(bytes + i, length - i);
            continue;
        }
        pending_.push_back(bytes[i++]);
        size_t drop = 0;
        // Drops leading bytes until pending_ starts with a known type that its second byte
        // repeats. For example, {0x01, 0x04} loses 0x01, leaving {0x04} to wait for its twin.
        while (!pending_.empty() && (!sCommandType(pending_[0]) ||
                                     (pending_.size() >= 2 && pending_[1] != pending_[0]))) {
            pending_.erase(pending_.begin());
            drop++;
        }
        if (drop > 0) {
            engine_.dropped(drop);
        }
        // On the sixteenth byte the buffer is swapped out before command runs, so pending_ is
        // already empty when the engine next asks for file data.
        if (pending_.size() == 16) {
            Bytes command;
            command.swap(pending_);
            engine_.command(command.data());
        }
    }
}

void SerialFramer::dropPartial() {
    if (!pending_.empty()) {
        engine_.dropped(pending_.size());
        pending_.clear();
    }
}

}  // namespace sdpsim
