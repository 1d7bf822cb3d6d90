// sdpsim: an i.MX ROM serial downloader on a pseudo-terminal or as a USB-HID
// device under umockdev, for tests and rigs. See README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "modsim/signals.h"
#include "sdpsim/engine.h"
#include "sdpsim/hid_sim.h"
#include "usbsim/testbed.h"

namespace {

// The text that --help prints to stdout and that usageError appends to its message on stderr.
const char kUsage[] =
    "usage: sdpsim --pty|--hid [options]\n"
    "\n"
    "Plays an i.MX ROM serial downloader (serial download protocol).\n"
    "\n"
    "  --pty                  on a pseudo-terminal; prints \"pty PATH\", then \"ready\"\n"
    "  --hid                  as USB-HID device 1FC9:0130 in a umockdev testbed (runs\n"
    "                         itself under umockdev's preload); prints \"testbed DIR\",\n"
    "                         \"hid /dev/hidrawN VVVV:PPPP\", then \"ready\"; prints\n"
    "                         \"loader SERIAL\" each time the recovery loader enumerates\n"
    "  --vid HEX --pid HEX    the HID identity (default 1FC9 and 0130)\n"
    "  --id W0,W1             the fuse words read at 0x401F4410 and 0x401F4420 (hex;\n"
    "                         default 11223344,55667788)\n"
    "  --hab HEX              the security mode word (default 56787856, open)\n"
    "  --state FILE           keeps a JSON record of everything the host did in FILE\n"
    "  --fault KIND           silent (never answer), bad-status (wrong completion\n"
    "                         status 12345678), chatter (unsolicited data while a file\n"
    "                         comes in); repeatable\n"
    "  --silence MS           a partial serial command is dropped after MS of silence\n"
    "                         (default 100)\n"
    "  --loader-serial HEX    serial number of the recovery loader module (default\n"
    "                         DEADDEAD)\n"
    "  --loader-id W0,W1,W2,W3  its recovery identifiers, option 39 subindexes 0-3\n"
    "                         (hex; default 11111111,22222222,33333333,44444444)\n"
    "  --loader-module SPEC   further module keys for the loader (modsim syntax, e.g.\n"
    "                         flash-base=0x60000000,reboot-ms=500)\n"
    "  --loader-delay MS      from the jump to the loader's enumeration (default 300)\n"
    "  --loader-state FILE    the loader module's state file (modsim's format, flash\n"
    "                         image beside it), written at exit and on SIGUSR1\n"
    "  --no-loader            nothing appears after the jump\n"
    "  --help                 this text\n"
    "\n"
    "SIGINT and SIGTERM end it (the state file stays); SIGUSR1 rewrites the state file.\n";

// Exits with status 2, so a caller can tell bad arguments from a failed run (status 1) and from a
// normal end (0).
[[noreturn]] void usageError(const std::string& message) {
    fprintf(stderr, "sdpsim: %s\n%s", message.c_str(), kUsage);
    exit(2);
}

// Parses the whole string as hexadecimal of at most 32 bits, or ends with a usage error. "1FC9"
// gives 0x1FC9 with used 4, while "12G" stops at used 2 and "100000000" exceeds 0xFFFFFFFF, so
// both are rejected. The explicit throw shares the catch with stoul's own invalid_argument and
// out_of_range.
uint32_t hexWord(const std::string& text) {
    try {
        size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 16);
        if (used != text.size() || value > 0xFFFFFFFFul) {
            throw std::invalid_argument(text);
        }
        return static_cast<uint32_t>(value);
    } catch (const std::exception&) {
        usageError("not a hexadecimal word: " + text);
    }
}

// Splits on commas and demands exactly count words. An empty field, such as the trailing one in
// "1,2,", fails inside hexWord. When no comma is left, find returns npos and the substring runs to
// the end.
std::vector<uint32_t> hexWords(const std::string& text, size_t count) {
    std::vector<uint32_t> words;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        words.push_back(hexWord(text.substr(start, comma - start)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    if (words.size() != count) {
        usageError("expected " + std::to_string(count) + " words: " + text);
    }
    return words;
}

// Accepts only a complete non-negative decimal int, so "-5", "10ms" and values beyond int all
// fail. Because usageError never returns, control cannot fall off the end.
int decimal(const std::string& text) {
    try {
        size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size() && value >= 0) {
            return value;
        }
    } catch (const std::exception&) {
    }
    usageError("not a number: " + text);
}

// Flushes each line so that a parent reading stdout through a pipe sees "ready" and the paths at
// once, not when the buffer fills.
void say(const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

// Writes the state; true when the signal ends the program.
template <typename Sim>
bool takeSignal(int fd, Sim& sim) {
    signalfd_siginfo info;
    // A short or failed read counts as no signal: nothing is written and the loop goes on.
    if (read(fd, &info, sizeof info) != sizeof info) {
        return false;
    }
    sim.writeState();
    return info.ssi_signo != SIGUSR1;
}

// A single thread polls the master side and the signal descriptor, feeds the framer, and writes
// replies back through the master. The poll waits forever unless the framer holds a partial
// command, in which case it waits silenceMs. That timeout then discards the fragment so the next
// bytes can start a fresh command.
int runPty(const sdpsim::Config& config, int signals) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("sdpsim: pseudo-terminal");
        return 1;
    }
    const std::string path = ptsname(master);
    // Holding the slave open keeps the master from hanging up while no host
    // has the port open.
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tty;
    if (slave < 0 || tcgetattr(slave, &tty) != 0) {
        perror("sdpsim: slave");
        return 1;
    }
    // Raw mode stops the line discipline from echoing or translating bytes such as CR and LF,
    // which would corrupt binary commands and file data.
    cfmakeraw(&tty);
    tcsetattr(slave, TCSANOW, &tty);
    // Nonblocking, so a read after a spurious wakeup returns at once instead of stalling the loop.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    sdpsim::Engine engine(config, "pty");
    sdpsim::SerialFramer framer(engine);
    // The security mode word and the optional data word go out in one write, in that order.
    engine.onReply([master](const sdpsim::Bytes& hab, const sdpsim::Bytes& data) {
        sdpsim::Bytes out = hab;
        out.insert(out.end(), data.begin(), data.end());
        if (write(master, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
            fprintf(stderr, "sdpsim: reply not written\n");
        }
    });
    say("pty " + path);
    say("ready");
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {signals, POLLIN, 0}};
        const int ready = poll(fds, 2, framer.partial() ? config.silenceMs : -1);
        // A failed poll is retried without looking at revents.
        if (ready < 0) {
            continue;
        }
        if (ready == 0) {
            framer.dropPartial();
            continue;
        }
        // Signals are taken before serial input in the same wakeup; SIGUSR1 returns false, and the
        // master is still read.
        if (fds[1].revents != 0 && takeSignal(signals, engine)) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint8_t bytes[4096];
            const ssize_t n = read(master, bytes, sizeof bytes);
            if (n > 0) {
                framer.feed(bytes, static_cast<size_t>(n));
            }
        }
    }
    // The state is written once more on the way out, after the engine has seen all input.
    engine.writeState();
    close(slave);
    close(master);
    return 0;
}

// This thread only waits on the signal descriptor; the "loader" line is printed from the
// simulator's worker thread through the onLoader callback.
int runHid(const sdpsim::Config& config, uint16_t vendor, uint16_t product, int signals) {
    usbsim::Testbed bed;
    std::unique_ptr<sdpsim::HidSim> sim(new sdpsim::HidSim(bed, config, vendor, product));
    sim->onLoader([](uint32_t serial) {
        char line[32];
        snprintf(line, sizeof line, "loader %08X", serial);
        say(line);
    });
    char identity[16];
    snprintf(identity, sizeof identity, "%04X:%04X", vendor, product);
    say("testbed " + bed.rootDir());
    say("hid " + sim->device().devnode() + " " + identity);
    say("ready");
    for (;;) {
        pollfd fd = {signals, POLLIN, 0};
        if (poll(&fd, 1, -1) > 0 && takeSignal(signals, *sim)) {
            break;
        }
    }
    sim->writeState();
    // Destroys the simulator, and whatever it owns, while the testbed it refers to is still alive.
    sim.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    sdpsim::Config config;
    std::string mode;
    uint16_t vendor = 0x1FC9, product = 0x0130;
    // Options are read in order, so a repeated option keeps its last value and the last of --pty
    // and --hid sets the mode; faults accumulate instead.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as this option's value and advances i past it, or ends with a
        // usage error when none is left.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usageError(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--pty" || arg == "--hid") {
            mode = arg.substr(2);
        } else if (arg == "--vid") {
            vendor = static_cast<uint16_t>(hexWord(value()));
        } else if (arg == "--pid") {
            product = static_cast<uint16_t>(hexWord(value()));
        } else if (arg == "--id") {
            const auto words = hexWords(value(), 2);
            config.fuses = {{words[0], words[1]}};
        } else if (arg == "--hab") {
            config.hab = hexWord(value());
        } else if (arg == "--state") {
            config.stateFile = value();
        } else if (arg == "--fault") {
            const std::string kind = value();
            if (kind == "silent") {
                config.silent = true;
            } else if (kind == "bad-status") {
                config.badStatus = true;
            } else if (kind == "chatter") {
                config.chatter = true;
            } else {
                usageError("unknown fault: " + kind);
            }
        } else if (arg == "--silence") {
            config.silenceMs = decimal(value());
        } else if (arg == "--loader-serial") {
            config.loaderSerial = hexWord(value());
        } else if (arg == "--loader-id") {
            const auto words = hexWords(value(), 4);
            config.loaderIds = {{words[0], words[1], words[2], words[3]}};
        } else if (arg == "--loader-module") {
            config.loaderModule = value();
        } else if (arg == "--loader-state") {
            config.loaderStateFile = value();
        } else if (arg == "--loader-delay") {
            config.loaderDelayMs = decimal(value());
        } else if (arg == "--no-loader") {
            config.loader = false;
        } else {
            usageError("unknown argument: " + arg);
        }
    }
    if (mode.empty()) {
        usageError("--pty or --hid is needed");
    }
    if (mode == "hid") {
        // The HID device must be made under the preload.
        usbsim::ExecUnderPreload(argv);
    }
    // A descriptor that takeSignal reads as signalfd records; both run modes poll it.
    const int signals = modsim::ControlSignals();
    try {
        // Any exception thrown on this thread by either mode ends the program with status 1 and
        // its message on stderr.
        return mode == "pty" ? runPty(config, signals) : runHid(config, vendor, product, signals);
    } catch (const std::exception& e) {
        fprintf(stderr, "sdpsim: %s\n", e.what());
        return 1;
    }
}
