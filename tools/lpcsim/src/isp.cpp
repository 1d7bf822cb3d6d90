/*
 * Runs the boot loader's serial protocol as a state machine fed one byte at a time. Receive waits
 * for '?' during autobaud, then echoes bytes and gathers lines. Line hands each line to the
 * handler for the current state: the two handshake lines, Command for command lines, WriteLine for
 * the data and checksums of a W, and ReadAnswer for the host's replies during an R. Command counts
 * each letter so that configured faults can replace its nth answer, and Execute carries commands
 * out on the Chip. address_, remaining_ and block_ hold the open transfer between calls.
 */
#include "lpcsim/isp.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include "lpcsim/uu.h"

namespace lpcsim {

namespace {

// A checksum follows every 20 data lines of 45 bytes, so one block holds at most 900 bytes.
constexpr unsigned kLinesPerChecksum = 20;
constexpr size_t kBytesPerLine = 45;
// Bytes past this length of a line are dropped, though they are still echoed.
constexpr size_t kMaxLine = 1024;

std::string Answer(int code) {
    return std::to_string(code) + "\r\n";
}

// A block has at most 900 bytes of at most 255 each, so the total stays far below overflow.
unsigned Sum(const std::vector<uint8_t>& bytes) {
    unsigned total = 0;
    for (uint8_t b : bytes) {
        total += b;
    }
    return total;
}

// Only these rates pass; 'B' just validates its arguments and changes nothing.
bool IsRate(uint32_t rate) {
    for (uint32_t r : {2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u}) {
        if (r == rate) {
            return true;
        }
    }
    return false;
}

}  // namespace

Isp::Isp(Chip& chip, const Options& options, Transcript transcript)
    : chip_(chip), options_(options), transcript_(std::move(transcript)) {}

bool Isp::TakeFlashChanged() {
    const bool changed = flashChanged_;
    flashChanged_ = false;
    return changed;
}

// The silent fault swallows every byte, including its echo, and no state advances.
void Isp::Receive(uint8_t byte, std::string& out) {
    if (options_.faults.silent) {
        return;
    }
    if (state_ == State::Autobaud) {
        // Still measuring the rate: only "?" means anything.
        if (byte == '?') {
            transcript_("?");
            out += "Synchronized\r\n";
            state_ = State::SyncLine;
            line_.clear();
        }
        return;
    }
    // The echo goes into out before the line is handled, so the host sees its own line ahead of
    // the answer.
    if (echo_) {
        out += static_cast<char>(byte);
    }
    if (byte == '\n') {
        std::string line;
        line.swap(line_);
        // Accepts both CRLF and bare LF line ends.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        Line(line, out);
    } else if (line_.size() < kMaxLine) {
        line_ += static_cast<char>(byte);
    }
}

void Isp::Line(const std::string& line, std::string& out) {
    switch (state_) {
        // Any other line abandons the handshake and waits for a fresh '?'.
        case State::SyncLine:
            transcript_(line);
            if (line == "Synchronized") {
                out += "OK\r\n";
                state_ = State::Crystal;
            } else {
                state_ = State::Autobaud;
            }
            break;
        // The crystal frequency line is accepted whatever it says.
        case State::Crystal:
            transcript_(line);
            out += "OK\r\n";
            state_ = State::Command;
            break;
        case State::Command:
            Command(line, out);
            break;
        case State::WriteData:
            WriteLine(line, out);
            break;
        case State::ReadAnswer:
            ReadAnswer(line, out);
            break;
        case State::Autobaud:
            break;
    }
}

void Isp::Command(const std::string& line, std::string& out) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    // Blank lines are ignored and do not count toward faults.
    if (words.empty()) {
        return;
    }
    transcript_(line);
    std::vector<uint32_t> args;
    bool numeric = true;
    // A word that is not a number parses as 0 and only clears numeric; the command letter decides
    // later whether that matters.
    for (size_t i = 1; i < words.size(); ++i) {
        char* end = nullptr;
        args.push_back(static_cast<uint32_t>(std::strtoul(words[i].c_str(), &end, 10)));
        numeric = numeric && *end == '\0';
    }
    // A first word longer than one letter becomes '\0'. Execute answers it INVALID_COMMAND, and it
    // keeps a fault count of its own.
    const char command = words[0].size() == 1 ? words[0][0] : '\0';
    // The count rises before faults are checked, so a faulted command still uses up its number:
    // with a fault on the 2nd 'P', the 3rd 'P' runs normally.
    const unsigned nth = ++counts_[command];
    for (const CodeFault& fault : options_.faults.codes) {
        if (fault.command == command && fault.nth == nth) {
            out += Answer(fault.code);
            // A faked COMPARE_ERROR also sends an offset of 0, so the answer has the same shape as
            // a real one.
            if (fault.code == COMPARE_ERROR) {
                out += "0\r\n";
            }
            return;
        }
    }
    std::string after;
    // "G" carries a letter; every other argument is a decimal number.
    const int code = (numeric || command == 'G') ? Execute(command, args, words, after) : PARAM_ERROR;
    out += Answer(code);
    out += after;
    // Echo changes only after the answer is queued; the bytes of the 'A' line itself were already
    // echoed under the old setting.
    if (code == CMD_SUCCESS && command == 'A') {
        echo_ = args[0] == 1;
    }
}

int Isp::Execute(char command, const std::vector<uint32_t>& args,
                 const std::vector<std::string>& words, std::string& after) {
    auto need = [&args](size_t n) { return args.size() == n; };
    int code = CMD_SUCCESS;
    switch (command) {
        case 'U':
            return need(1) ? chip_.Unlock(args[0]) : PARAM_ERROR;
        case 'B':
            if (!need(2)) {
                return PARAM_ERROR;
            }
            if (!IsRate(args[0])) {
                return INVALID_BAUD_RATE;
            }
            return args[1] == 1 || args[1] == 2 ? CMD_SUCCESS : INVALID_STOP_BIT;
        case 'A':
            if (!need(1) || args[0] > 1 || options_.faults.echoRefused) {
                return PARAM_ERROR;
            }
            return CMD_SUCCESS;
        case 'P':
            return need(2) ? chip_.Prepare(args[0], args[1]) : PARAM_ERROR;
        case 'E':
            // Only a successful erase or copy raises flashChanged_, which stays raised until
            // TakeFlashChanged reads it.
            code = need(2) ? chip_.Erase(args[0], args[1]) : PARAM_ERROR;
            flashChanged_ = flashChanged_ || code == CMD_SUCCESS;
            return code;
        case 'C':
            code = need(3) ? chip_.Copy(args[0], args[1], args[2]) : PARAM_ERROR;
            flashChanged_ = flashChanged_ || code == CMD_SUCCESS;
            return code;
        case 'M': {
            if (!need(3)) {
                return PARAM_ERROR;
            }
            uint32_t offset = 0;
            code = chip_.Compare(args[0], args[1], args[2], &offset);
            if (code == COMPARE_ERROR) {
                after = Answer(static_cast<int>(offset));
            }
            return code;
        }
        case 'W':
        case 'R':
            if (!need(2)) {
                return PARAM_ERROR;
            }
            // A W may target RAM only; an R may read flash or RAM.
            code = chip_.CheckTransfer(args[0], args[1], command == 'W');
            if (code != CMD_SUCCESS) {
                return code;
            }
            address_ = args[0];
            remaining_ = args[1];
            block_.clear();
            blockLines_ = 0;
            awaitChecksum_ = false;
            // A zero count succeeds and leaves the state at Command, with no data exchanged.
            if (remaining_ == 0) {
                return CMD_SUCCESS;
            }
            if (command == 'W') {
                state_ = State::WriteData;
            } else {
                state_ = State::ReadAnswer;
                // The first block goes into after, so it follows the "0" answer line.
                SendReadBlock(after);
            }
            return CMD_SUCCESS;
        case 'G':
            // Needs an address and a mode word, T or A. The address is words[1] read as a number;
            // the mode is compared as text.
            if (words.size() != 3 || (words[2] != "T" && words[2] != "A")) {
                return PARAM_ERROR;
            }
            code = chip_.CheckExecute(args[0]);
            if (code == CMD_SUCCESS) {
                // The firmware runs; when it hands back, the boot loader
                // starts over with autobaud.
                state_ = State::Autobaud;
                // Echo returns to on, as after a reset.
                echo_ = true;
            }
            return code;
        case 'N':
            for (uint32_t word : options_.id) {
                after += std::to_string(word) + "\r\n";
            }
            return CMD_SUCCESS;
        case 'K':
            after = std::to_string(options_.bootMajor) + "\r\n" + std::to_string(options_.bootMinor) + "\r\n";
            return CMD_SUCCESS;
        case 'J':
            after = std::to_string(options_.part) + "\r\n";
            return CMD_SUCCESS;
        default:
            return INVALID_COMMAND;
    }
}

void Isp::WriteLine(const std::string& line, std::string& out) {
    if (!awaitChecksum_) {
        std::vector<uint8_t> bytes;
        // A line counts as data only when it decodes and fits in what the W still expects beyond
        // the current block.
        if (!UuDecode(line, bytes) || bytes.size() > remaining_ - block_.size()) {
            // Not a data line: the transfer is off; take it as its checksum.
            awaitChecksum_ = true;
        } else {
            block_.insert(block_.end(), bytes.begin(), bytes.end());
            ++blockLines_;
            // A checksum is due after 20 lines or once the block holds every remaining byte.
            // Example: a W of 1000 bytes takes 20 lines (900 bytes) and a checksum, then lines of
            // 45, 45 and 10 bytes and a second checksum.
            awaitChecksum_ = blockLines_ == kLinesPerChecksum || block_.size() == remaining_;
            return;
        }
    }
    char* end = nullptr;
    const unsigned long sum = std::strtoul(line.c_str(), &end, 10);
    // Forced resends count checksums over the whole life of this Isp, not per transfer.
    const bool forcedResend = checksumsSeen_++ < options_.faults.resend;
    awaitChecksum_ = false;
    blockLines_ = 0;
    if (forcedResend || line.empty() || *end != '\0' || sum != Sum(block_)) {
        transcript_("RESEND");
        out += "RESEND\r\n";
        // Dropping the block without moving address_ makes the host resend the same data to the
        // same place.
        block_.clear();
        return;
    }
    for (uint8_t b : block_) {
        // These stores reach RAM only, since CheckTransfer limited a W to RAM.
        chip_.At(address_++) = b;
    }
    remaining_ -= static_cast<uint32_t>(block_.size());
    block_.clear();
    out += "OK\r\n";
    if (remaining_ == 0) {
        state_ = State::Command;
    }
}

// Reads through Seen, so the lowest bytes show the ROM's vectors. block_ keeps the bytes until the
// host answers, because ReadAnswer advances by its size.
void Isp::SendReadBlock(std::string& out) {
    const uint32_t count = std::min<uint32_t>(remaining_, kLinesPerChecksum * kBytesPerLine);
    block_.clear();
    for (uint32_t i = 0; i < count; ++i) {
        block_.push_back(chip_.Seen(address_ + i));
    }
    for (size_t at = 0; at < block_.size(); at += kBytesPerLine) {
        const size_t n = std::min(kBytesPerLine, block_.size() - at);
        out += UuEncode(block_.data() + at, n) + "\r\n";
    }
    out += std::to_string(Sum(block_)) + "\r\n";
}

void Isp::ReadAnswer(const std::string& line, std::string& out) {
    if (line == "OK") {
        // OK moves past the block just sent; RESEND falls through and sends again from the same
        // address.
        address_ += static_cast<uint32_t>(block_.size());
        remaining_ -= static_cast<uint32_t>(block_.size());
        if (remaining_ == 0) {
            state_ = State::Command;
            return;
        }
    } else if (line != "RESEND") {
        // The host gave up on the transfer: back to commands.
        state_ = State::Command;
        // The line is then run as a command in its own right.
        Command(line, out);
        return;
    }
    SendReadBlock(out);
}

}  // namespace lpcsim
