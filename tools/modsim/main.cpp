// modsim: simulated modules, routers and boot loaders for testing the updater
// without hardware.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <poll.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "modsim/arguments.h"
#include "modsim/config.h"
#include "modsim/simulator.h"

namespace {

// Printed as it stands by --help. The module keys and fault names it lists are the ones applyKey
// and parseFault accept, so a change to either parser needs a matching change here.
const char kHelp[] = R"(Usage: modsim [OPTIONS]

Simulates instrument modules, routers with modules on their I2C network, and
their boot loaders, reachable over TCP, a pseudo-terminal (COBS-framed serial),
a Unix-domain byte pipe or standard input/output.

Options:
  --config FILE           read modules and settings from a JSON file (see README)
  --module SPEC           add a directly reachable module; SPEC is KEY=VALUE,...
  --sub SPEC              add a sub-module to the last --module (making it a router)
  --fault FAULT           add a fault to the last --module or --sub
  --listen ADDR           IPv4 address of the TCP listeners (default 127.0.0.1)
  --discovery-if ADDR     answer TCP/IP discovery (group 232.2.2.2) on this one
                          interface address; off by default
  --discovery-port N      UDP port of discovery requests (default 9888)
  --discovery-reply-port N  UDP port replies go to (default 9889)
  --state FILE            write the state file at exit and on SIGUSR1
  --flash-dir DIR         where flash images go (default: beside the state file)
  --help                  show this text

Module keys (--module and --sub):
  serial=HEX              serial number, hexadecimal (default 00000001)
  model=N                 model number (default 17)
  address=N               module bus address, even (default 2)
  version=X.Y.Z|N         firmware version, or the packed value (default 2.15.0)
  build=N                 build number (default 1)
  name=TEXT               name (default "Module SERIAL")
  features=N              protocol features; bit 31: pooled packets (default 0x80000000)
  uei-data=0|1            boot loader takes byte arrays on option 10 (default 1)
  without-options=A/B/..  system entity options answered as unknown
  recovery=0|1            a recovery loader: answers option 39, subindexes 0-3
  ids=W0/W1/W2/W3         its identifier words (hexadecimal)
  load-base=N             load base reported by INIT (default 0)
  block-size=N            block size reported by PREPARE (default 1024)
  flash-base=N            first flash address (default 0)
  flash-size=N            flash size in bytes (default 0x100000)
  load-drop=MS            LOAD drops the link; the module is back after MS and
                          answers LOAD on the new link (default: answer at once)
  load-reply-quiet=MS     that late answer follows the last synchronisation
                          request of the new link by MS (default 300)
  reboot-ms=MS            REBOOT and reset: back after MS (default 300)
  heartbeat=MS            send a heartbeat every MS and check the replies (default off)
  heartbeat-down=0|1      heartbeats say "down" (1) instead of "up" (0)
  stream-period=MS        interval of stream samples (default 100)
  stream-rate=HZ          samples a second of each subscribed option instead
                          (up to 100000; sent in bursts every millisecond)
  stores=N slots=N slot-capacity=N   store slots (default 2, 8, 1024)
  factory=KIND:HEX/...    factory data by kind
  transport=tcp|pty|unix|stdio|none  (--module only; default tcp)
  port=N                  TCP port (default 0: an ephemeral port)
  path=PATH               Unix socket path (transport=unix)
  i2c=N                   I2C address of a sub-module (--sub only; default: its address)

Faults (--fault KIND[:ARG][@N]; @N fires on the Nth occurrence only, default
@1; @* on every occurrence). PHASE is init, data, load, prepare, sum, write,
reboot, uei-data, slot (capacity, size, open, close), slot-read, slot-write,
factory, stream or any:
  drop-after:N            drop the link after N packets received
  drop-in:PHASE           drop the link instead of answering that request
  ignore:PHASE            leave that request unanswered
  corrupt[:OFFSET]        flip all bits of one byte of an outgoing packet as it
                          goes on the line (OFFSET counts its bytes there, frame
                          bytes on a serial link; default: the last byte, or the
                          last before a frame's delimiter)
  delay:MS                hold every answer back for MS
  bad-data-count          a DATA reply reports one byte less; its bytes are dropped
  bad-sum                 a SUM reply reports the sum plus one
  prepare-status:S        a PREPARE reply carries status S
  write-status:S          a WRITE reply carries status S; nothing is written
  block-size-0            PREPARE reports a block size of 0
  busy                    refuse further connections while one is open
  no-return               never come back after REBOOT
  slot-error:CODE         a store slot request gets an error answer with CODE
  slot-bad-sum            a slot write answer reports the 8-bit sum plus one
  factory-error:CODE      a factory data message gets an error answer with CODE
  stream-error:CODE       a stream (un)subscription gets an error answer with CODE

On start, modsim prints one line per directly reachable module
("module SERIAL tcp ADDR PORT", "module SERIAL pty PATH", "module SERIAL unix
PATH", "module SERIAL stdio"), one per sub-module ("submodule SERIAL i2c N"),
then "ready" (to standard error when a module uses standard input/output).
SIGINT and SIGTERM end it (writing the state file); SIGUSR1 writes the state
file.
)";

// Reads a whole decimal port number from 0 to 65535. stoul accepts a sign and stops at the first
// non-digit, so the checks after it refuse trailing text ("80x" uses 2 of 3 characters), an empty
// string, a leading minus (which stoul would wrap to a huge value) and anything above 0xFFFF. A
// stoul exception leaves used at 0 and falls into the same error.
uint16_t portNumber(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || text[0] == '-' || value > 0xFFFF)
        throw std::invalid_argument("bad port '" + text + "' for " + option);
    return static_cast<uint16_t>(value);
}

// Reports a command-line mistake on standard error and ends the process with status 2 without
// returning. That is why the value lambda can index args right after calling it.
void usageError(const std::string& message) {
    std::cerr << "modsim: " << message << "\n(see modsim --help)\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    modsim::SimConfig config;
    bool haveConfigFile = false;
    modsim::ModuleArguments modules(config);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // Options are read left to right, and a later plain setting replaces an earlier one or one
        // taken from a config file.
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Takes the option's value by moving i past it, so the loop's ++i then lands on the
            // next option; a missing value exits through usageError.
            auto value = [&]() -> std::string {
                if (i + 1 >= args.size())
                    usageError(a + " needs a value");
                return args[++i];
            };
            // --help prints and exits with 0 at once, but only if no earlier option has already
            // failed.
            if (a == "--help" || a == "-h") {
                std::cout << kHelp;
                return 0;
            } else if (a == "--config") {
                std::string path = value();
                modsim::SimConfig file = modsim::loadConfigFile(path);
                if (haveConfigFile)
                    usageError("only one --config");
                haveConfigFile = true;
                for (auto& m : file.modules)
                    config.modules.push_back(m);
                if (!file.stateFile.empty())
                    config.stateFile = file.stateFile;
                if (!file.flashDir.empty())
                    config.flashDir = file.flashDir;
                if (!file.discoveryIf.empty())
                    config.discoveryIf = file.discoveryIf;
                if (file.listen != "127.0.0.1")
                    config.listen = file.listen;
                modules.forgetLast();
            } else if (modules.take(args, i)) {
                continue;
            } else if (a == "--listen") {
                config.listen = value();
            } else if (a == "--discovery-if") {
                config.discoveryIf = value();
            } else if (a == "--discovery-port") {
                config.discoveryPort = portNumber(a, value());
            } else if (a == "--discovery-reply-port") {
                config.discoveryReplyPort = portNumber(a, value());
            } else if (a == "--state") {
                config.stateFile = value();
            } else if (a == "--flash-dir") {
                config.flashDir = value();
            } else {
                usageError("unknown option " + a);
            }
        }
    } catch (const std::exception& e) {
        // Bad values from portNumber, from the spec and fault parsers and from the config file all
        // arrive here as exceptions and end the program with status 2.
        usageError(e.what());
    }

    // When a module talks over standard input/output, its link uses stdout, so the start-up lines
    // go to standard error instead.
    bool stdio = false;
    for (const auto& m : config.modules)
        stdio |= m.transport == modsim::TransportKind::Stdio;
    std::ostream& announce = stdio ? std::cerr : std::cout;

    // The control signals are blocked before the Simulator is built, so they stay pending and are
    // read from the signalfd in the event loop instead of ending the process. SIGHUP is included
    // and is handled like SIGINT and SIGTERM.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGHUP})
        sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // With SIGPIPE ignored, writing to a peer that has gone away fails on that write instead of
    // killing the program.
    signal(SIGPIPE, SIG_IGN);
    // Non-blocking, so the handler's read loop ends on a failed read once every queued signal is
    // taken.
    int sigfd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    modsim::Simulator sim(config);
    try {
        // A failure to open is reported and ends the program with status 1, before any line is
        // announced and without writing the state file.
        sim.open();
    } catch (const std::exception& e) {
        std::cerr << "modsim: " << e.what() << "\n";
        return 1;
    }
    // The handler runs on the simulator's event loop and captures sim and sigfd by reference; both
    // live until main returns.
    sim.loop().addFd(sigfd, POLLIN, [&](short) {
        signalfd_siginfo info;
        // Each read yields one signalfd_siginfo, and several signals may be queued by one wakeup,
        // so the loop takes them all.
        while (read(sigfd, &info, sizeof info) == sizeof info) {
            // SIGUSR1 writes the state file and keeps running, and a write failure is only
            // reported. Any other blocked signal asks the loop to stop, after which run returns.
            if (info.ssi_signo == SIGUSR1) {
                try {
                    sim.writeState();
                } catch (const std::exception& e) {
                    std::cerr << "modsim: " << e.what() << "\n";
                }
            } else {
                sim.stop();
            }
        }
    });
    // The lines come from describe after open has succeeded. "ready" is flushed with endl, so a
    // process reading this stream sees it before run starts.
    for (const std::string& line : sim.describe())
        announce << line << "\n";
    announce << "ready" << std::endl;
    sim.run();
    // The state file is written once more after the loop stops, and a failure here makes the exit
    // status 1.
    try {
        sim.writeState();
    } catch (const std::exception& e) {
        std::cerr << "modsim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
