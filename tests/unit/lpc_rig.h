// A simulated LPC17xx chip running in-process on a pseudo-terminal, with its
// transcript and wire files in a directory of their own.
#ifndef TESTS_UNIT_LPC_RIG_H
#define TESTS_UNIT_LPC_RIG_H

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lpcsim/options.h"
#include "lpcsim/simulator.h"

namespace lpctest {

class LpcRig {
  public:
    // pace as lpcsim's --pace: 0 off, lpcsim::Options::kPaceTerminal, or a rate.
    explicit LpcRig(const std::vector<std::string>& faults = {}, unsigned pace = 0) {
        char pattern[] = "/tmp/lpcrig.XXXXXX";
        dir_ = mkdtemp(pattern);
        options_.logFile = dir_ + "/transcript";
        options_.wireFile = dir_ + "/wire";
        options_.pace = pace;
        for (const auto& f : faults) {
            lpcsim::ParseFault(f, options_.faults);
        }
        sim_ = std::make_unique<lpcsim::Simulator>(options_);
        sim_->Start();
    }
    ~LpcRig() {
        sim_.reset();
        std::filesystem::remove_all(dir_);
    }
    const std::string& port() const { return sim_->path(); }
    lpcsim::Simulator& sim() { return *sim_; }
    // Ends the simulator: the host sees its port go away.
    void Kill() { sim_.reset(); }
    const std::string& dir() const { return dir_; }

    std::string Read(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> Transcript() const { return Lines(Read("transcript"), "\n"); }
    // The bytes received, cut at each "\r\n".
    std::vector<std::string> Wire() const { return Lines(Read("wire"), "\r\n"); }

    static std::vector<std::string> Lines(const std::string& text, const std::string& end) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size()) {
            lines.push_back(text.substr(start, at - start));
        }
        if (start < text.size()) {
            lines.push_back(text.substr(start));
        }
        return lines;
    }

  private:
    std::string dir_;
    lpcsim::Options options_;
    std::unique_ptr<lpcsim::Simulator> sim_;
};

}  // namespace lpctest

#endif
