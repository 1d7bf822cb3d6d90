// sdptool: the updater's i.MX serial download client from the command line,
// and the recovery identifiers of the loader it starts. See README.md.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "api/Module.h"
#include "api/SystemClass.h"
#include "app/Log.h"
#include "app/recovery/HID_SDPLoader.h"
#include "app/recovery/SDPLoader.h"
#include "app/recovery/Serial_SDPLoader.h"

using Vexmoran::Quillarex::Module;
using Vexmoran::Quillarex::NimbusConfig;
using Vexmoran::Quillarex::SystemClass;

namespace {

// The usage text is printed to standard error together with each argument error, and to standard
// output for --help.
const char kUsage[] =
    "usage: sdptool usb|PORT [-X] [--fingerprint] [--write ADDRESS FILE]... [--jump ADDRESS]\n"
    "       sdptool --recovery-ids SERIAL [--tries N]\n"
    "\n"
    "  usb                     the ROM downloader over USB-HID (1FC9:0130)\n"
    "  PORT                    the ROM downloader on a serial port\n"
    "  --fingerprint           prints \"fingerprint HHHHHHHHLLLLLLLL\" (fuse words)\n"
    "  --write ADDRESS FILE    writes FILE to ADDRESS (hex) in the processor's memory\n"
    "  --jump ADDRESS          starts the code at ADDRESS (hex)\n"
    "  -X                      diagnostic log of the client on standard error\n"
    "  --recovery-ids SERIAL   connects to the module SERIAL (hex) over USB and prints\n"
    "                          \"recovery ids W0 W1 W2 W3\" (option 39, subindexes 0-3);\n"
    "                          tries once a second, N times (default 15)\n"
    "\n"
    "Exit status 0 when every step worked, 1 otherwise (the step's result is printed).\n";

// The whole argument must be hexadecimal, and strtoul also accepts a 0x prefix. An empty or partly
// numeric text exits with status 2. Callers narrow the result to 32 bits.
unsigned long hexArg(const char* text) {
    char* end = nullptr;
    const unsigned long value = strtoul(text, &end, 16);
    if (end == text || *end != '\0') {
        fprintf(stderr, "sdptool: not a hexadecimal number: %s\n%s", text, kUsage);
        exit(2);
    }
    return value;
}

// Tries to connect up to tries times, one second apart. With tries of zero or less, no attempt is
// made and the initial not-found error is reported.
int recoveryIds(uint32_t serial, int tries) {
    Module module(0, 0);
    NimbusConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    module.setConfig(direct);
    aErr result = aErrNotFound;
    for (int i = 0; i < tries; ++i) {
        result = module.discoverAndConnect(USB, serial);
        if (result == aErrNone) {
            break;
        }
        // The pause also follows the last failed attempt.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (result != aErrNone) {
        fprintf(stderr, "sdptool: connect %08X: error %u\n", serial, static_cast<unsigned>(result));
        return 1;
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t words[4] = {};
    // The four words are read in subindex order, and the first failing read stops with status 1
    // before anything is printed.
    for (uint8_t i = 0; i < 4; ++i) {
        result = system.getUEI32(39, i, &words[i]);
        if (result != aErrNone) {
            fprintf(stderr, "sdptool: option 39 subindex %u: error %u\n", i,
                    static_cast<unsigned>(result));
            return 1;
        }
    }
    printf("recovery ids %08X %08X %08X %08X\n", words[0], words[1], words[2], words[3]);
    module.disconnect();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With no arguments, the usage goes to standard error with status 2. With --help, it goes to
    // standard output with status 0.
    if (argc < 2 || std::string(argv[1]) == "--help") {
        fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::string(argv[1]) == "--recovery-ids") {
        if (argc < 3) {
            fputs(kUsage, stderr);
            return 2;
        }
        // --tries is recognized only right after the serial. atoi turns a non-numeric count into
        // 0, and any further arguments are ignored.
        const int tries = argc >= 5 && std::string(argv[3]) == "--tries" ? atoi(argv[4]) : 15;
        return recoveryIds(static_cast<uint32_t>(hexArg(argv[2])), tries);
    }
    const std::string port = argv[1];
    SDPLoader sdp;
    if (port == "usb") {
        sdp.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
    } else {
        sdp.setLoader(new Serial_SDPLoader(argv[1]));
    }
    // -X is handled in a pass before init, so the diagnostic log also covers opening the port.
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "-X") {
            Log::SetOutput(stderr);
            Log::ActivatePackage(DEBUG_iMXSerial);
        }
    }
    if (sdp.init() != 0) {
        fprintf(stderr, "sdptool: cannot open %s: %s\n", argv[1],
                SDPLoader::initErrorText(sdp.initError()));
        return 1;
    }
    int status = 0;
    // Steps run in the order given on the command line.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-X") {
            continue;
        } else if (arg == "--fingerprint") {
            unsigned long id = 0;
            const int result = sdp.getFingerprint(id);
            if (result == 0) {
                printf("fingerprint %016lX\n", id);
            } else {
                printf("fingerprint failed: %d\n", result);
                // A failed fingerprint marks the exit status but does not stop the later steps.
                status = 1;
            }
        } else if (arg == "--write" && i + 2 < argc) {
            const unsigned address = static_cast<unsigned>(hexArg(argv[i + 1]));
            std::ifstream in(argv[i + 2], std::ios::binary);
            if (!in) {
                fprintf(stderr, "sdptool: cannot read %s\n", argv[i + 2]);
                return 1;
            }
            std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
            const int result = sdp.writeLoader(data, address);
            printf("write %08X %zu: %d\n", address, data.size(), result);
            // Any non-zero write result makes the exit status 1, and the remaining steps still
            // run.
            status |= result != 0;
            i += 2;
        } else if (arg == "--jump" && i + 1 < argc) {
            const unsigned address = static_cast<unsigned>(hexArg(argv[++i]));
            // The jump's outcome is not checked, and the line is printed in every case.
            sdp.startLoader(address);
            printf("jump %08X\n", address);
        } else {
            fprintf(stderr, "sdptool: unknown argument %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
        // Output is flushed after each step, so each result is visible before the next step runs.
        fflush(stdout);
    }
    return status;
}
