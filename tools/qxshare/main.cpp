// qxshare usb|tcpip SERIAL [SEARCH] [--interface ADDR]
// qxshare --serial-port PATH --baud N [--interface ADDR]
//
// Shares one module (found by serial number, hexadecimal, over USB or TCP/IP,
// searching TCP/IP through SEARCH; or on a serial port) with other programs
// until SIGINT or SIGTERM. Without --interface the module is served to this
// host only (127.0.0.1); with it, to everyone who can reach ADDR. Prints the
// published specification, then "ready"; meanwhile it keeps reading the
// module's serial number itself, once a second, and reports on exit how many
// of those reads failed.
#include <arpa/inet.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/Module.h"
#include "api/SystemClass.h"
#include "unix/aDiscovery.h"

using Vexmoran::Quillarex::Module;
using Vexmoran::Quillarex::NimbusConfig;
using Vexmoran::Quillarex::SystemClass;

namespace {

std::atomic<int> signals{0};

void onSignal(int) {
    signals.fetch_add(1);
}

int usage() {
    std::fprintf(stderr,
                 "usage: qxshare usb|tcpip SERIAL [SEARCH] [--interface ADDR]\n"
                 "       qxshare --serial-port PATH --baud N [--interface ADDR]\n");
    return 2;
}

int fail(const char* what, aErr err) {
    std::fprintf(stderr, "qxshare: %s: %s\n", what, aError_GetErrorText(err));
    return 1;
}

const char* typeName(linkType type) {
    switch (type) {
        case NIMBUS_USB:
            return "NIMBUS_USB";
        case NIMBUS_TCPIP:
            return "NIMBUS_TCPIP";
        case NIMBUS_SERIAL:
            return "NIMBUS_SERIAL";
        default:
            return "NIMBUS";
    }
}

// The serial number of the module on a serial port, asked over a direct link.
aErr serialOnPort(const linkSpec& spec, uint32_t* serial) {
    Module probe(0, 0);
    NimbusConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    aErr err = probe.setConfig(direct);
    if (err == aErrNone)
        err = probe.connectFromSpec(spec);
    if (err != aErrNone)
        return err;
    SystemClass system;
    system.init(&probe, 0);
    return system.getSerialNumber(serial);
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    linkSpec spec{};
    uint32_t serial = 0;
    uint32_t search = 0;
    const char* port = nullptr;
    uint32_t baud = 0;
    NimbusConfig config;
    config.fallback = false;
    config.localOnly = true;
    int i = 1;
    if (argc >= 3 && (std::strcmp(argv[1], "usb") == 0 || std::strcmp(argv[1], "tcpip") == 0)) {
        spec.type = argv[1][0] == 'u' ? USB : TCPIP;
        char* end = nullptr;
        serial = static_cast<uint32_t>(std::strtoul(argv[2], &end, 16));
        if (!end || *end || serial == 0)
            return usage();
        i = 3;
    }
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--interface") == 0 && i + 1 < argc) {
            if (inet_pton(AF_INET, argv[++i], &config.networkInterface) != 1)
                return usage();
            config.localOnly = false;
        } else if (std::strcmp(argv[i], "--serial-port") == 0 && i + 1 < argc) {
            port = argv[++i];
        } else if (std::strcmp(argv[i], "--baud") == 0 && i + 1 < argc) {
            baud = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (spec.type == TCPIP && search == 0 && inet_pton(AF_INET, argv[i], &search) == 1) {
        } else {
            return usage();
        }
    }
    if (spec.type == INVALID) {
        if (!port || baud == 0 || std::strlen(port) >= sizeof spec.t.serial.serial_port)
            return usage();
        spec.type = SERIAL;
        spec.t.serial.baud_rate = baud;
        std::strcpy(spec.t.serial.serial_port, port);
        aErr err = serialOnPort(spec, &serial);
        if (err != aErrNone)
            return fail("serial port", err);
        spec.serial_num = serial;
    } else {
        linkSpec* found = aDiscovery_FindModule(spec.type, serial, search);
        if (!found)
            return fail("find", aErrNotFound);
        spec = *found;
        aLinkSpec_Destroy(&found);
    }

    Module module(0, 0);
    aErr err = module.setConfig(config);
    if (err != aErrNone)
        return fail("Failed to SET network configuration", err);
    if ((err = module.connectFromSpec(spec)) != aErrNone)
        return fail("share", err);
    NimbusConfig shared;
    module.getConfig(&shared);
    linkType published = spec.type == USB     ? NIMBUS_USB
                         : spec.type == TCPIP ? NIMBUS_TCPIP
                                              : NIMBUS_SERIAL;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &shared.networkInterface, dotted, sizeof dotted);
    std::printf("type %s\nserial %08X\nport %u\ninterface %s\nready\n", typeName(published), serial,
                shared.port, dotted);
    std::fflush(stdout);

    SystemClass system;
    system.init(&module, 0);
    unsigned reads = 0, failures = 0;
    while (signals.load() == 0) {
        uint32_t answer = 0;
        ++reads;
        if (system.getSerialNumber(&answer) != aErrNone || answer != serial)
            ++failures;
        const timespec pause{1, 0};
        nanosleep(&pause, nullptr);
    }
    std::printf("reads %u failures %u signals %d\n", reads, failures, signals.load());
    return 0;
}
