// What a simulator is told on its command line: the chip's identity, files,
// pacing and faults.
#ifndef LPCSIM_OPTIONS_H
#define LPCSIM_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "lpcsim/chip.h"

namespace lpcsim {

// The k-th command of one letter (counted from 1) answers code instead of
// being carried out.
struct CodeFault {
    char command;
    unsigned nth;
    int code;
};

struct Faults {
    unsigned resend = 0;  // the first N write checksums are answered RESEND
    std::vector<CodeFault> codes;
    std::vector<StuckBit> stuckBits;
    bool echoRefused = false;  // "A" answers PARAM_ERROR
    bool silent = false;       // nothing is ever answered
};

struct Options {
    uint32_t id[4] = {0x1A2B3C4D, 0x11223344, 0x55667788, 0x99AABBCC};
    uint32_t part = 0x26013F37;  // LPC1768
    unsigned bootMajor = 4;
    unsigned bootMinor = 1;
    std::string stateFile;  // the flash image, loaded when present
    std::string logFile;    // one line per command received
    std::string wireFile;   // every byte received, as received
    // Pacing: 0 off, kPaceTerminal at the rate the host set on the port,
    // else that many bits per second.
    unsigned pace = 0;
    static constexpr unsigned kPaceTerminal = ~0u;
    Faults faults;
};

// Parses the arguments after the program name. Throws std::invalid_argument
// with a message naming the bad argument; sets *help for --help.
Options ParseOptions(const std::vector<std::string>& args, bool* help);

// Parses one --fault argument into faults; throws std::invalid_argument.
void ParseFault(const std::string& spec, Faults& faults);

extern const char kUsage[];

}  // namespace lpcsim

#endif
