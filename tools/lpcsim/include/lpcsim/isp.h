// The boot loader's side of the serial ISP dialogue: autobaud
// synchronisation, echo, command lines, and the UU-encoded data transfers of
// "W" and "R" with their checksums. Bytes go in one at a time; answers come
// out as text to send.
#ifndef LPCSIM_ISP_H
#define LPCSIM_ISP_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lpcsim/chip.h"
#include "lpcsim/options.h"

namespace lpcsim {

class Isp {
  public:
    using Transcript = std::function<void(const std::string&)>;

    Isp(Chip& chip, const Options& options, Transcript transcript);

    // Takes one received byte; appends what the boot loader sends to out.
    void Receive(uint8_t byte, std::string& out);

    // True once after each change to the flash.
    bool TakeFlashChanged();

    bool synchronised() const { return state_ != State::Autobaud && state_ != State::SyncLine && state_ != State::Crystal; }
    bool echo() const { return echo_; }

  private:
    enum class State { Autobaud, SyncLine, Crystal, Command, WriteData, ReadAnswer };

    void Line(const std::string& line, std::string& out);
    void Command(const std::string& line, std::string& out);
    void WriteLine(const std::string& line, std::string& out);
    void ReadAnswer(const std::string& line, std::string& out);
    void SendReadBlock(std::string& out);
    int Execute(char command, const std::vector<uint32_t>& args, const std::vector<std::string>& words,
                std::string& after);

    Chip& chip_;
    const Options& options_;
    Transcript transcript_;
    State state_ = State::Autobaud;
    bool echo_ = true;
    bool flashChanged_ = false;
    std::string line_;
    std::map<char, unsigned> counts_;
    unsigned checksumsSeen_ = 0;

    // The transfer in progress ("W" or "R").
    uint32_t address_ = 0;
    uint32_t remaining_ = 0;
    std::vector<uint8_t> block_;
    unsigned blockLines_ = 0;
    bool awaitChecksum_ = false;
};

}  // namespace lpcsim

#endif
