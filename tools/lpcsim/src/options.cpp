/*
 * Turns the command line into Options. ParseOptions walks the arguments in pairs, each option
 * taking the next argument as its value, and hands --fault values to ParseFault, which appends to
 * the Faults it is given. Numbers go through Number and lists through Split. Every error throws
 * std::invalid_argument naming the offending text, and --help only sets the flag.
 */
#include "lpcsim/options.h"

#include <cstdlib>
#include <stdexcept>

namespace lpcsim {

// The option and fault forms listed here are the ones ParseOptions and ParseFault accept.
const char kUsage[] = R"(Usage: lpcsim [OPTIONS]

Simulates the ROM boot loader of an NXP LPC17xx chip (512 KiB of flash) that
speaks the serial In-System Programming dialogue on a pseudo-terminal. Prints
"pty PATH" and "ready"; SIGINT and SIGTERM end it (saving the state file).

Options:
  --id W0,W1,W2,W3      identifier words answered to "N", hexadecimal
                        (default 1A2B3C4D,11223344,55667788,99AABBCC)
  --part N              part number answered to "J" (default 0x26013F37)
  --boot-version X.Y    boot loader version answered to "K" (default 4.1)
  --state FILE          the flash image (512 KiB): loaded at start when present,
                        written atomically after every change and at exit
  --log FILE            transcript: one line per command received
  --wire FILE           every byte received, as received
  --pace tty|N          send and take bytes at the line's rate: the rate the
                        host set on the port (tty) or N bits per second
  --fault FAULT         add a fault (repeatable):
      resend=N          answer RESEND to the first N write checksums
      code=C:K:CODE     the K-th command C (a letter) answers CODE instead
      stuck-bit=ADDR:BIT  flash bit BIT (0-7) at ADDR stays 1
      echo-refused      "A" (echo on or off) answers PARAM_ERROR
      silent            answer nothing at all
  --help                show this text
)";

namespace {

// Base 0 lets strtoul take 0x hexadecimal and leading-zero octal as well as decimal. The end check
// rejects trailing text, so "12k" fails, and the empty check rejects "".
unsigned long Number(const std::string& text, int base, const std::string& what) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    if (text.empty() || *end != '\0') {
        throw std::invalid_argument("bad number in " + what + ": " + text);
    }
    return value;
}

// Keeps empty fields: splitting "a::b" on ':' gives "a", "", "b", and an empty text gives one
// empty part, so callers' size checks count them. The last field runs to the end because npos
// minus start exceeds the remaining length.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

}  // namespace

void ParseFault(const std::string& spec, Faults& faults) {
    // Without '=' the whole spec is the kind and the value is empty. Only echo-refused and silent
    // accept an empty value; "resend" alone fails in Number.
    const size_t equals = spec.find('=');
    const std::string kind = spec.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : spec.substr(equals + 1);
    if (kind == "resend") {
        faults.resend = static_cast<unsigned>(Number(value, 0, "resend"));
    } else if (kind == "code") {
        const auto parts = Split(value, ':');
        if (parts.size() != 3 || parts[0].size() != 1) {
            throw std::invalid_argument("code fault is code=C:K:CODE: " + spec);
        }
        // For code=R:2:19 this records letter 'R', occurrence 2 and answer code 19. Occurrence and
        // code are read as decimal only.
        faults.codes.push_back({parts[0][0], static_cast<unsigned>(Number(parts[1], 10, spec)),
                                static_cast<int>(Number(parts[2], 10, spec))});
    } else if (kind == "stuck-bit") {
        const auto parts = Split(value, ':');
        // The bit is checked against 0-7 before the address is parsed. The address takes any form
        // base 0 allows, such as 0x1000.
        if (parts.size() != 2 || Number(parts[1], 10, spec) > 7) {
            throw std::invalid_argument("stuck-bit fault is stuck-bit=ADDR:BIT: " + spec);
        }
        faults.stuckBits.push_back({static_cast<uint32_t>(Number(parts[0], 0, spec)),
                                    static_cast<unsigned>(Number(parts[1], 10, spec))});
    } else if (kind == "echo-refused" && value.empty()) {
        faults.echoRefused = true;
    } else if (kind == "silent" && value.empty()) {
        faults.silent = true;
    } else {
        throw std::invalid_argument("unknown fault: " + spec);
    }
}

// A repeated option overwrites the earlier value, except --fault, whose faults accumulate in
// order.
Options ParseOptions(const std::vector<std::string>& args, bool* help) {
    Options options;
    *help = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help") {
            *help = true;
            continue;
        }
        // Every option except --help needs a following argument, so an unknown option in last
        // place is reported here.
        if (i + 1 >= args.size()) {
            throw std::invalid_argument("missing value or unknown option: " + name);
        }
        // The pre-increment consumes the value, so the loop's own increment lands on the next
        // option name.
        const std::string& value = args[++i];
        if (name == "--id") {
            const auto words = Split(value, ',');
            if (words.size() != 4) {
                throw std::invalid_argument("--id takes four words: " + value);
            }
            for (size_t w = 0; w < 4; ++w) {
                // Base 16 accepts both 1A2B3C4D and 0x1A2B3C4D.
                options.id[w] = static_cast<uint32_t>(Number(words[w], 16, "--id"));
            }
        } else if (name == "--part") {
            options.part = static_cast<uint32_t>(Number(value, 0, "--part"));
        } else if (name == "--boot-version") {
            const auto parts = Split(value, '.');
            if (parts.size() != 2) {
                throw std::invalid_argument("--boot-version is X.Y: " + value);
            }
            options.bootMajor = static_cast<unsigned>(Number(parts[0], 10, name));
            options.bootMinor = static_cast<unsigned>(Number(parts[1], 10, name));
        } else if (name == "--state") {
            options.stateFile = value;
        } else if (name == "--log") {
            options.logFile = value;
        } else if (name == "--wire") {
            options.wireFile = value;
        } else if (name == "--pace") {
            // "tty" makes Simulator::Rate read the speed the host set on the port. A number fixes
            // the rate, and 0 gives no pacing, because LineClock then makes bytes due at once.
            options.pace = value == "tty" ? Options::kPaceTerminal
                                          : static_cast<unsigned>(Number(value, 10, name));
        } else if (name == "--fault") {
            ParseFault(value, options.faults);
        } else {
            throw std::invalid_argument("unknown option: " + name);
        }
    }
    return options;
}

}  // namespace lpcsim
