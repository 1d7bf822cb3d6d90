// The serial download protocol as an i.MX ROM downloader answers it, apart
// from the transport: commands and file data in, replies (the 4-byte
// security mode, then an optional status or data word) out. It records what
// the host did and keeps the state file current.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sdpsim {

using Bytes = std::vector<uint8_t>;

struct Config {
    std::array<uint32_t, 2> fuses{{0x11223344u, 0x55667788u}};  // 0x401F4410, 0x401F4420
    uint32_t hab = 0x56787856u;                                 // security mode: open
    // Faults.
    bool silent = false;     // never answer
    bool badStatus = false;  // the completion status of a file is wrong
    bool chatter = false;    // unsolicited data while a file comes in
    std::string stateFile;   // empty: none
    int silenceMs = 100;     // a partial serial command is dropped after this
    // The recovery loader that appears after the jump (HID mode).
    bool loader = true;
    uint32_t loaderSerial = 0xDEADDEADu;
    std::array<uint32_t, 4> loaderIds{{0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u}};
    std::string loaderModule;     // more modsim module keys
    int loaderDelayMs = 300;      // from the jump to the loader's enumeration
    std::string loaderStateFile;  // the loader module's state (modsim's format); empty: none
};

class Engine {
  public:
    // hab: the security mode word; data: the status or data word, empty for
    // none.
    using ReplyFn = std::function<void(const Bytes& hab, const Bytes& data)>;
    using JumpFn = std::function<void(uint32_t address)>;

    static constexpr uint32_t kCompletion = 0x88888888u;
    static constexpr uint32_t kBadCompletion = 0x12345678u;
    static constexpr uint32_t kStatusOk = 0xF0F0F0F0u;

    Engine(const Config& config, const std::string& mode);
    // Takes the lock once, so that whatever a host's calls did on other
    // threads is seen as done before the state goes.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Both are called on the thread that feeds the engine.
    void onReply(ReplyFn reply) { reply_ = std::move(reply); }
    void onJump(JumpFn jump) { jump_ = std::move(jump); }

    // One 16-byte command.
    void command(const uint8_t* bytes);
    // File data after a write-file command; returns how many bytes the file
    // took (the rest is not file data).
    size_t data(const uint8_t* bytes, size_t length);
    bool expectingData() const;
    // Bytes that were not a command (dropped by the serial framing).
    void dropped(size_t count);

    // Something outside the protocol the state should show ("loader").
    void note(const std::string& key, const nlohmann::json& value);
    nlohmann::json state() const;
    void writeState() const;

  private:
    void reply(const Bytes& data);
    void event(const nlohmann::json& e);
    void writeStateLocked() const;

    Config config_;
    ReplyFn reply_;
    JumpFn jump_;
    mutable std::mutex mu_;
    nlohmann::json state_;
    uint32_t fileAddress_ = 0;
    uint32_t fileLength_ = 0;
    Bytes file_;
    bool receiving_ = false;
    bool chattered_ = false;
};

// Cuts a serial byte stream into 16-byte commands and file data. Bytes that
// cannot start a command are dropped; so is a partial command after a
// silence (dropPartial, called by the owner's clock).
class SerialFramer {
  public:
    explicit SerialFramer(Engine& engine) : engine_(engine) {}
    void feed(const uint8_t* bytes, size_t length);
    bool partial() const { return !pending_.empty(); }
    void dropPartial();

  private:
    Engine& engine_;
    Bytes pending_;
};

Bytes LittleEndian(uint32_t value);

}  // namespace sdpsim
