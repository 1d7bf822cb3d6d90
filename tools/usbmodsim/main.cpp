// usbmodsim: simulated modules on simulated USB devices in a umockdev
// testbed, for rigs that run the real updater under umockdev's preload.
// See README.md.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "modsim/arguments.h"
#include "modsim/config.h"
#include "modsim/signals.h"
#include "modsim/simulator.h"
#include "usbsim/stream_ports.h"
#include "usbsim/testbed.h"

namespace {

const char kUsage[] =
    "usage: usbmodsim [options] --module SPEC [--fault FAULT]... [--module SPEC ...]\n"
    "\n"
    "Plays modules (modsim's modules, boot loaders and faults) that the host finds on\n"
    "USB: each one a USB device in a umockdev testbed whose bulk endpoints carry its\n"
    "link. A module that restarts (REBOOT, reset, a LOAD that drops) leaves the bus\n"
    "and enumerates again once it is back; one that never comes back stays away.\n"
    "The program runs itself under umockdev's preload.\n"
    "\n"
    "  --module SPEC     a module, in modsim's syntax (serial=40F5849A,model=17,...);\n"
    "                    its USB product identifier is its model\n"
    "  --fault FAULT     a fault of the last module, in modsim's syntax\n"
    "  --state FILE      modsim's state file, written at exit and on SIGUSR1\n"
    "  --flash-dir DIR   where flash images go (default: beside the state file)\n"
    "  --help            this text\n"
    "\n"
    "Prints \"testbed DIR\" (what UMOCKDEV_DIR must name for the host), one line\n"
    "\"module SERIAL usb\" per module, then \"ready\"; afterwards \"plug SERIAL N\" each\n"
    "time a module enumerates (N counts its enumerations) and \"unplug SERIAL\" each\n"
    "time it leaves. SIGINT and SIGTERM end it; SIGUSR1 writes the state file.\n";

[[noreturn]] void usageError(const std::string& message) {
    fprintf(stderr, "usbmodsim: %s\n(see usbmodsim --help)\n", message.c_str());
    exit(2);
}

// This is the serial's text in every "module", "plug" and "unplug" line and in the USB
// serial-number descriptor.
std::string serialText(uint32_t serial) {
    char text[12];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Lines come from the main thread and from the ports' thread.
void say(const std::string& line) {
    // One static mutex for all callers keeps lines from the two threads whole, and the flush shows
    // each line to a reader at once.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    printf("%s\n", line.c_str());
    fflush(stdout);
}

modsim::SimConfig parseArguments(int argc, char** argv) {
    modsim::SimConfig config;
    modsim::ModuleArguments modules(config);
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "--help" || arg == "-h") {
                fputs(kUsage, stdout);
                exit(0);
            } else if (modules.take(args, i)) {
                continue;
            } else if ((arg == "--state" || arg == "--flash-dir") && i + 1 < args.size()) {
                (arg == "--state" ? config.stateFile : config.flashDir) = args[++i];
            } else {
                usageError("unknown or incomplete argument " + arg);
            }
        }
    } catch (const std::invalid_argument& e) {
        usageError(e.what());
    }
    if (config.modules.empty()) {
        usageError("no --module");
    }
    for (auto& module : config.modules) {
        // A module whose transport is not Tcp is refused. Each accepted module is set to None,
        // because here its link reaches the host through its USB port.
        if (module.transport != modsim::TransportKind::Tcp) {
            usageError("modules here have no transport= of their own (they are on USB)");
        }
        module.transport = modsim::TransportKind::None;
    }
    return config;
}

void writeState(modsim::Simulator& sim) {
    // A failed write is only reported, so it neither ends the signal loop nor changes the exit
    // status.
    try {
        sim.writeState();
    } catch (const std::exception& e) {
        fprintf(stderr, "usbmodsim: %s\n", e.what());
    }
}

int run(const modsim::SimConfig& config, int signals) {
    usbsim::Testbed bed;
    modsim::Simulator sim(config);
    // The simulator is opened and started before any port is added, because add() plugs a port at
    // once when its source, connectStream here, already yields a live stream.
    sim.open();
    sim.start();
    say("testbed " + bed.rootDir());
    {
        // This block destroys ports, which stops following the streams, before sim.stop(); devices
        // already plugged stay in the testbed.
        usbsim::StreamPorts ports(bed);
        ports.onChange([](const usbsim::DeviceSpec& spec, bool present, int plugs) {
            say(present ? "plug " + spec.serial + " " + std::to_string(plugs)
                        : "unplug " + spec.serial);
        });
        for (const auto& module : config.modules) {
            usbsim::DeviceSpec spec;
            spec.serial = serialText(module.serial);
            spec.product = module.model;
            say("module " + spec.serial + " usb");
            const uint32_t serial = module.serial;
            // sim outlives ports, so capturing it by reference stays valid for every call of the
            // source.
            ports.add(spec, [&sim, serial] { return sim.connectStream(serial); });
        }
        ports.start();
        say("ready");
        for (;;) {
            pollfd fd = {signals, POLLIN, 0};
            signalfd_siginfo info;
            // poll waits with no timeout; a failed poll or a short read just retries.
            if (poll(&fd, 1, -1) <= 0 || read(signals, &info, sizeof info) != sizeof info) {
                continue;
            }
            // The state file is written on every signal, so SIGINT and SIGTERM also save state
            // before the loop ends; only SIGUSR1 keeps it running.
            if (!config.stateFile.empty()) {
                writeState(sim);
            }
            if (info.ssi_signo != SIGUSR1) {
                break;
            }
        }
    }
    sim.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are checked before the re-exec, so a bad command line exits with 2 without
    // starting umockdev-wrapper.
    const modsim::SimConfig config = parseArguments(argc, argv);
    // The devices must be made under the preload.
    usbsim::ExecUnderPreload(argv);
    const int signals = modsim::ControlSignals();
    try {
        return run(config, signals);
    } catch (const std::exception& e) {
        fprintf(stderr, "usbmodsim: %s\n", e.what());
        return 1;
    }
}
