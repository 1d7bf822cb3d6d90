// qxinfo: looks at one module through the library's object layer. It
// reaches the module by serial number (USB or TCP/IP), on a serial port, as
// a client of a program that shares it, or behind a router, and prints its identity, watches streamed values, or
// reads and writes its store slots and factory data. `qxinfo --help` tells
// how.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/Link.h"
#include "api/Module.h"
#include "api/SystemClass.h"
#include "common/aVersion.h"

using Vexmoran::Quillarex::Link;
using Vexmoran::Quillarex::Module;
using Vexmoran::Quillarex::NimbusConfig;
using Vexmoran::Quillarex::SystemClass;

namespace {

// Printed unchanged to standard output by --help or -h, which then exits 0 before any connection
// is tried.
const char kHelp[] = R"(Usage: qxinfo CONNECTION [ACTION]

Looks at one module through the library: prints its identity, watches its
streamed values, or reads and writes its store slots and factory data.

Connection (one of):
  usb SERIAL                  the module with that serial number (hexadecimal)
                              on USB
  tcpip SERIAL [INTERFACE]    the module with that serial number on TCP/IP,
                              found by discovery through the interface with
                              the IPv4 address INTERFACE (default: every one)
  --serial-port PATH --baud N the module on that serial port (COBS frames);
                              N is 2400, 4800, 9600, 19200, 38400, 57600,
                              115200 or 230400
  -t NIMBUS SERIAL [INTERFACE]
                              the module with that serial number as shared by
                              another program (qxshare): found on this host,
                              or by beacon through the interface with the IPv4
                              address INTERFACE
  --sub ADDRESS               then the module at that bus address (even, 2 to
                              254) behind the module reached (a router), over
                              the router's link

Actions (default: print address, serial number, model, version, build, name):
  --watch CMD:OPT:IDX         subscribe to the option OPT of the entity CMD,
                              index IDX (OPT * or 255: all its options) and
                              print every sample with its timestamp until
                              interrupted (Ctrl-C), then how many there were
  --count N                   with --watch: stop after N samples
  --poll N                    read the serial number N times, a second apart,
                              printing "read SERIAL" or "read failed: ERROR"
  --slot-get STORE:SLOT FILE  write the slot's contents into FILE
  --slot-put STORE:SLOT FILE  replace the slot's contents with FILE's
  --factory-get KIND FILE     write the factory data of KIND (0 to 15) into FILE
  --factory-put KIND FILE     replace the factory data of KIND with FILE's
  FILE - is standard output or standard input.

  --help                      this text

Network sharing is off except with -t NIMBUS: the module is reached
directly, never shared by qxinfo itself. A sample prints as
"SECONDS.MICROSECONDS CMD:OPT:IDX[:SUBINDEX] VALUE", the time being the
module's. Errors are reported on standard error; the exit status is 0 on
success, 1 on failure and 2 for a command line that cannot be used.
)";

// Reports an unusable command line on standard error as "qxinfo: ", the message, then the hint,
// and returns 2 so a caller can write return usage(...) as its exit status; the format attribute
// lets the compiler check the arguments.
[[gnu::format(printf, 1, 2)]] int usage(const char* format, ...) {
    std::fprintf(stderr, "qxinfo: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, " Try qxinfo --help.\n");
    return 2;
}

// Returns 1 for a failure once reached the module or a file; with aErrNone only a period ends the
// line, which callers use when a strerror text is already in the message.
[[gnu::format(printf, 2, 3)]] int fail(aErr err, const char* format, ...) {
    std::fprintf(stderr, "qxinfo: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    if (err != aErrNone)
        std::fprintf(stderr, ": %s (%s).\n", aError_GetErrorDescription(err),
                     aError_GetErrorText(err));
    else
        std::fprintf(stderr, ".\n");
    return 1;
}

// Takes the whole text or nothing: "12x" fails on the trailing character, an empty or null text
// fails, and base 0 lets "0x10" mean 16.
bool parseNumber(const char* text, unsigned long max, unsigned long* value, int base = 0) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    // strtoul sets errno only on overflow, so it is cleared first or an older error would reject a
    // good number.
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, base);
    // The leading '-' test is needed because strtoul negates signed input: "-0" would otherwise
    // pass as 0.
    if (errno || *end || v > max || text[0] == '-')
        return false;
    *value = v;
    return true;
}

// "A:B" or "A:B:C" of numbers up to 255; * stands for 255.
bool parseParts(const char* text, size_t count, uint8_t* parts) {
    // Example for count 3: "1:2:3" takes "1", then "2", then "3" as the last part; "1:2" fails at
    // the second part, which has no colon, and "1:2:3:4" fails at the third, which has one.
    std::string rest = text ? text : "";
    for (size_t i = 0; i < count; ++i) {
        const size_t colon = rest.find(':');
        const bool last = i + 1 == count;
        // Every part but the last must end at a colon and the last must have none, so too few and
        // too many parts both fail here.
        if (last != (colon == std::string::npos))
            return false;
        const std::string part = last ? rest : rest.substr(0, colon);
        unsigned long v = 0;
        // An empty part such as in "1::3" reaches parseNumber and fails there.
        if (part == "*")
            v = 255;
        else if (!parseNumber(part.c_str(), 255, &v))
            return false;
        parts[i] = static_cast<uint8_t>(v);
        rest = last ? "" : rest.substr(colon + 1);
    }
    return true;
}

bool readFile(const std::string& path, std::vector<uint8_t>* bytes) {
    // "-" reads standard input, which is never closed; bytes are appended to whatever *bytes
    // already holds, and an empty file succeeds with nothing added.
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + n);
    // A short read can mean end of file or error; only ferror tells them apart.
    const bool ok = !std::ferror(f);
    if (f != stdin)
        std::fclose(f);
    return ok;
}

bool writeFile(const std::string& path, const uint8_t* bytes, size_t count) {
    // Any other path is opened "wb", truncating an existing file before anything is known to
    // succeed.
    FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes, 1, count, f) == count;
    // Closing or flushing comes first in the && so the file is closed even after a short fwrite,
    // and a buffered write that fails only at close still counts as failure.
    ok = (f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0) && ok;
    return ok;
}

// Reads serial number, model, version, build and name in that order and prints nothing until all
// five succeed, so the output is complete or absent; the first failure ends with exit status 1.
int show(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0, version = 0, build = 0;
    uint8_t model = 0;
    uint8_t name[256];
    size_t length = 0;
    aErr err;
    if ((err = system.getSerialNumber(&serial)) != aErrNone)
        return fail(err, "Could not read the module's serial number");
    if ((err = system.getModel(&model)) != aErrNone)
        return fail(err, "Could not read the module's model");
    if ((err = system.getVersion(&version)) != aErrNone)
        return fail(err, "Could not read the module's firmware version");
    if ((err = module.getBuild(&build)) != aErrNone)
        return fail(err, "Could not read the module's build number");
    // getName gets the buffer's size and reports the length used; the name is not assumed to end
    // in a null byte.
    if ((err = system.getName(name, sizeof name, &length)) != aErrNone)
        return fail(err, "Could not read the module's name");
    char versionText[64];
    // The firmware version arrives as one number and is turned into text by the library.
    aVersion_ParseString(version, versionText, sizeof versionText);
    std::printf("address %u\n", module.getModuleAddress());
    std::printf("serial %08X\n", serial);
    std::printf("model %u\n", model);
    std::printf("version %s\n", versionText);
    std::printf("build %u\n", build);
    // Built from length so that only the reported bytes are printed, whatever follows them in the
    // buffer.
    std::printf("name %s\n", std::string(reinterpret_cast<char*>(name), length).c_str());
    return 0;
}

// ---- --watch ----

struct Watch {
    // Shared by sPrintSample and watch(), hence atomic.
    std::atomic<uint64_t> samples{0};
    uint64_t limit = 0;  // 0: until interrupted
    // A pipe; sPrintSample writes one byte to wake[1] when the count reaches limit, and watch()
    // polls wake[0].
    int wake[2] = {-1, -1};  // written when the limit is reached
};

// Stream callback: prints one line per sample and counts it; with a limit set, samples arriving
// after it is reached are ignored, since unsubscribing waits until watch() has woken.
uint8_t sPrintSample(const aPacket* packet, void* reference) {
    Watch* watch = static_cast<Watch*>(reference);
    if (watch->limit && watch->samples.load() >= watch->limit)
        return 0;
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    Link::STREAM_PACKET type = Link::STREAM_PACKET_NONE;
    Link::getStreamPacketType(packet, &type);
    if (Link::getStreamSample(packet, &timestamp, &value, &subindex) != aErrNone)
        return 0;  // part of a streamed byte array, or malformed
    char where[32];
    // The entity is data[0], the option the low six bits of data[1] and the index the low five
    // bits of data[2]; subindexed types add the fourth number.
    if (Link::isSubindexType(type))
        std::snprintf(where, sizeof where, "%u:%u:%u:%u", packet->data[0], packet->data[1] & 0x3F,
                      packet->data[2] & 0x1F, subindex);
    else
        std::snprintf(where, sizeof where, "%u:%u:%u", packet->data[0], packet->data[1] & 0x3F,
                      packet->data[2] & 0x1F);
    // The timestamp is in microseconds: 12345678 prints as "12.345678".
    std::printf("%" PRIu64 ".%06" PRIu64 " %s %" PRIu32 "\n", timestamp / 1000000,
                timestamp % 1000000, where, value);
    // Flushed at once so each sample appears as it comes even when standard output is a pipe or
    // file.
    std::fflush(stdout);
    // fetch_add returns the count before this sample, so with limit 3 the third sample gives 2 + 1
    // == 3 and wakes the wait exactly once; with limit 0 the sum is never 0 and nothing is
    // written.
    if (watch->samples.fetch_add(1) + 1 == watch->limit) {
        const char b = 1;
        if (write(watch->wake[1], &b, 1) < 0) {
            // The main thread then stops at its next look.
        }
    }
    return 0;
}

// Subscribes, then waits for a stop signal, the sample limit or a lost connection, unsubscribes if
// still connected, and reports the sample and dropped counts on standard error; stopSignals must
// already be blocked by the caller for the signalfd to see them.
int watch(Module& module, const uint8_t target[3], uint64_t limit, const sigset_t& stopSignals) {
    Link* link = module.getLink();
    Watch state;
    state.limit = limit;
    // The pipe must exist before subscribing, because the callback may write to it as soon as it
    // is registered.
    if (pipe(state.wake) != 0)
        return fail(aErrResource, "Could not prepare the watch");
    const uint8_t address = module.getModuleAddress();
    aErr err = link->registerStreamCallback(address, target[0], target[1], target[2], true,
                                            sPrintSample, &state);
    if (err != aErrNone) {
        close(state.wake[0]);
        close(state.wake[1]);
        return fail(err, "Could not subscribe to %u:%u:%u", target[0], target[1], target[2]);
    }
    // Wait for a stop signal or the count, looking at the link every second.
    int result = 0;
    // If signalfd fails it returns -1, and poll ignores a negative descriptor, so only the limit
    // or a lost connection then ends the wait.
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    for (;;) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {state.wake[0], POLLIN, 0}};
        // The one-second timeout is what lets the loop look at isConnected regularly when no
        // sample or signal arrives.
        const int ready = poll(fds, 2, 1000);
        // Either readiness ends the wait; the signal is not read from the descriptor, only
        // noticed.
        if (ready > 0 && (fds[0].revents || fds[1].revents))
            break;
        // EINTR just repeats the wait; any other poll error ends it with status 1.
        if (ready < 0 && errno != EINTR) {
            result = fail(aErrIO, "Could not wait for samples");
            break;
        }
        if (!module.isConnected()) {
            result = fail(aErrConnection, "The module went away while watching");
            break;
        }
    }
    if (signals >= 0)
        close(signals);
    // Unsubscribing is only sent while the link still works.
    if (module.isConnected())
        link->registerStreamCallback(address, target[0], target[1], target[2], false, nullptr,
                                     nullptr);
    const uint64_t dropped = link->getStreamSamplesDropped();
    std::fprintf(stderr, "qxinfo: %" PRIu64 " samples, %" PRIu64 " dropped.\n",
                 state.samples.load(), dropped);
    // The pipe is closed only after unsubscribing, so the callback does not write to a closed
    // descriptor while still registered.
    close(state.wake[0]);
    close(state.wake[1]);
    return result;
}

// ---- slots and factory data ----

int slotGet(Module& module, const uint8_t at[2], const std::string& path) {
    // Asks the slot's capacity first to size the buffer, then unloads into it and writes the count
    // of bytes actually returned.
    Link* link = module.getLink();
    const uint8_t address = module.getModuleAddress();
    size_t capacity = 0, count = 0;
    aErr err = link->storeSlotCapacity(address, at[0], at[1], &capacity);
    if (err != aErrNone)
        return fail(err, "Could not read the capacity of slot %u:%u", at[0], at[1]);
    // At least one byte, so the pointer passed on never comes from an empty vector.
    std::vector<uint8_t> buffer(capacity ? capacity : 1);
    err = link->unloadStoreSlot(address, at[0], at[1], buffer.data(), buffer.size(), &count);
    if (err != aErrNone)
        return fail(err, "Could not read slot %u:%u", at[0], at[1]);
    if (!writeFile(path, buffer.data(), count))
        return fail(aErrNone, "Could not write %s: %s", path.c_str(), std::strerror(errno));
    // No message when the data went to standard output, so it is not mixed into the data.
    if (path != "-")
        std::printf("slot %u:%u: %zu bytes written to %s\n", at[0], at[1], count, path.c_str());
    return 0;
}

// Reads the whole file before touching the module, and refuses to load more bytes than the slot's
// capacity, so an oversized file leaves the slot as it was; an empty file loads zero bytes.
int slotPut(Module& module, const uint8_t at[2], const std::string& path) {
    Link* link = module.getLink();
    const uint8_t address = module.getModuleAddress();
    std::vector<uint8_t> bytes;
    if (!readFile(path, &bytes))
        return fail(aErrNone, "Could not read %s: %s", path.c_str(), std::strerror(errno));
    size_t capacity = 0;
    aErr err = link->storeSlotCapacity(address, at[0], at[1], &capacity);
    if (err != aErrNone)
        return fail(err, "Could not read the capacity of slot %u:%u", at[0], at[1]);
    if (bytes.size() > capacity)
        return fail(aErrNone, "%s holds %zu bytes, but slot %u:%u holds at most %zu",
                    path.c_str(), bytes.size(), at[0], at[1], capacity);
    err = link->loadStoreSlot(address, at[0], at[1], bytes.data(), bytes.size());
    if (err != aErrNone)
        return fail(err, "Could not write slot %u:%u", at[0], at[1]);
    std::printf("slot %u:%u: %zu bytes loaded\n", at[0], at[1], bytes.size());
    return 0;
}

// Largest amount of factory data handled: factoryGet's buffer holds one byte more (65536), and
// factoryPut refuses anything above 65535.
constexpr size_t kFactoryMost = 0xFFFF;

// Unlike slots there is no capacity query here; a fixed buffer is used and count tells how much of
// it was filled.
int factoryGet(Module& module, uint8_t kind, const std::string& path) {
    std::vector<uint8_t> buffer(kFactoryMost + 1);
    size_t count = 0;
    const aErr err = module.getLink()->getFactoryData(module.getModuleAddress(), kind,
                                                       buffer.data(), buffer.size(), &count);
    if (err != aErrNone)
        return fail(err, "Could not read factory data of kind %u", kind);
    if (!writeFile(path, buffer.data(), count))
        return fail(aErrNone, "Could not write %s: %s", path.c_str(), std::strerror(errno));
    if (path != "-")
        std::printf("factory data %u: %zu bytes written to %s\n", kind, count, path.c_str());
    return 0;
}

// The size check comes before any write to the module, so too large a file changes nothing.
int factoryPut(Module& module, uint8_t kind, const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, &bytes))
        return fail(aErrNone, "Could not read %s: %s", path.c_str(), std::strerror(errno));
    if (bytes.size() > kFactoryMost)
        return fail(aErrNone, "%s holds %zu bytes, more than factory data can (%zu)",
                    path.c_str(), bytes.size(), kFactoryMost);
    const aErr err = module.getLink()->setFactoryData(module.getModuleAddress(), kind,
                                                       bytes.data(), bytes.size());
    if (err != aErrNone)
        return fail(err, "Could not write factory data of kind %u", kind);
    std::printf("factory data %u: %zu bytes written\n", kind, bytes.size());
    return 0;
}

// Reads the serial number count times, a second apart, one line each: a
// client of a shared module sees its server go away as failed reads.
int pollSerial(Module& module, unsigned long count) {
    // A failed read is printed and the loop goes on; the exit status is 0 whatever the reads
    // returned.
    SystemClass system;
    system.init(&module, 0);
    for (unsigned long i = 0; i < count; ++i) {
        uint32_t serial = 0;
        const aErr err = system.getSerialNumber(&serial);
        if (err == aErrNone)
            std::printf("read %08X\n", serial);
        else
            std::printf("read failed: %s\n", aError_GetErrorText(err));
        std::fflush(stdout);
        // No pause after the last read, so N reads take N - 1 seconds.
        if (i + 1 < count)
            sleep(1);
    }
    return 0;
}

// Show is the default; setAction in main lets exactly one other action replace it.
enum class Action { Show, Watch, Poll, SlotGet, SlotPut, FactoryGet, FactoryPut };

}  // namespace

// Parses the arguments, checks how they combine, blocks stop signals for --watch, configures and
// connects the module, optionally reaches the module behind it with --sub, then runs the chosen
// action and returns its status.
int main(int argc, char** argv) {
    linkType type = USB;
    bool haveConnection = false;
    uint32_t serial = 0;
    std::string port;
    unsigned long baud = 0;
    NimbusConfig config;
    // Sharing stays off unless -t NIMBUS turns it on.
    config.enabled = false;
    config.fallback = false;
    // -1 means no --sub; valid values are even numbers from 2 to 254.
    int sub = -1;
    Action action = Action::Show;
    // Shared by --watch (three parts) and the slot options (two parts); only one of them can be
    // given, so they never conflict.
    uint8_t target[3] = {0, 0, 0};
    unsigned long count = 0, kind = 0, reads = 0;
    std::string file;

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage("Say which module to reach.");
    // Returns false once any action is set, so two actions, even the same one twice, are refused.
    auto setAction = [&](Action a) {
        if (action != Action::Show)
            return false;
        action = a;
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i onto the value it returns; when none follows it prints the usage message itself
        // and returns nullptr, and the caller then only returns 2.
        auto next = [&](const char* what) -> const char* {
            if (i + 1 >= args.size()) {
                usage("%s needs %s.", a.c_str(), what);
                return nullptr;
            }
            return args[++i].c_str();
        };
        // Checked as each argument comes, so --help works anywhere, but an unusable argument
        // before it stops with status 2 first.
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        // The serial number after a connection word and, where discovery
        // searches an interface, that interface's address if one follows.
        // 0 when taken, else the exit status.
        auto takeModule = [&](bool searchesInterface) -> int {
            const char* text = next("a serial number");
            unsigned long v = 0;
            if (!text)
                return 2;
            // Read in base 16, so "1A2B3C4D" is accepted; zero is refused as a serial number.
            if (!parseNumber(text, 0xFFFFFFFFul, &v, 16) || v == 0)
                return usage("%s is not a serial number (eight hexadecimal digits).", text);
            serial = static_cast<uint32_t>(v);
            // The next argument is taken as the interface only if it does not start with '-', so
            // "tcpip 1A2B3C4D --watch ..." leaves --watch for the loop; any other following word
            // must then be an IPv4 address.
            if (searchesInterface && i + 1 < args.size() && args[i + 1][0] != '-') {
                if (inet_pton(AF_INET, args[i + 1].c_str(), &config.networkInterface) != 1)
                    return usage("%s is not an IPv4 address.", args[i + 1].c_str());
                ++i;
            }
            haveConnection = true;
            return 0;
        };
        // i == 0 makes the connection word valid only as the first argument; elsewhere it falls to
        // the unknown-option branch.
        if ((a == "usb" || a == "tcpip") && i == 0) {
            type = a == "usb" ? USB : TCPIP;
            if (const int status = takeModule(type == TCPIP))
                return status;
        } else if (a == "-t" && i == 0) {
            const char* what = next("NIMBUS");
            if (!what)
                return 2;
            // Only the exact word NIMBUS is taken.
            if (std::strcmp(what, "NIMBUS") != 0)
                return usage("-t takes NIMBUS only.");
            type = NIMBUS;
            config.enabled = true;  // a client link needs sharing on
            if (const int status = takeModule(true))
                return status;
        } else if (a == "--serial-port") {
            const char* text = next("a path");
            if (!text)
                return 2;
            port = text;
            type = SERIAL;
            haveConnection = true;
        } else if (a == "--baud") {
            const char* text = next("a rate");
            if (!text)
                return 2;
            // Any decimal up to 4000000 passes here; a value of 0 is refused later by the check
            // that --serial-port has a rate.
            if (!parseNumber(text, 4000000, &baud, 10))
                return usage("%s is not a baud rate.", text);
        } else if (a == "--sub") {
            const char* text = next("a bus address");
            unsigned long v = 0;
            if (!text)
                return 2;
            // Base 0 applies: "16" and "0x10" both give 16, while 3 (odd), 0 (below 2) and 256
            // (above 254) are refused.
            if (!parseNumber(text, 254, &v) || v < 2 || (v & 1))
                return usage("%s is not a bus address (an even number from 2 to 254).", text);
            sub = static_cast<int>(v);
        } else if (a == "--watch") {
            const char* text = next("CMD:OPT:IDX");
            if (!text)
                return 2;
            if (!parseParts(text, 3, target))
                return usage("%s is not CMD:OPT:IDX (three numbers up to 255).", text);
            if (!setAction(Action::Watch))
                return usage("Give one action only.");
        } else if (a == "--poll") {
            const char* text = next("a number");
            if (!text)
                return 2;
            // --poll and --count take decimal only and refuse zero.
            if (!parseNumber(text, 0xFFFFFFFFul, &reads, 10) || reads == 0)
                return usage("%s is not a number of reads.", text);
            if (!setAction(Action::Poll))
                return usage("Give one action only.");
        } else if (a == "--count") {
            const char* text = next("a number");
            if (!text)
                return 2;
            if (!parseNumber(text, 0xFFFFFFFFul, &count, 10) || count == 0)
                return usage("%s is not a number of samples.", text);
        } else if (a == "--slot-get" || a == "--slot-put") {
            const char* text = next("STORE:SLOT and a file");
            if (!text)
                return 2;
            if (!parseParts(text, 2, target))
                return usage("%s is not STORE:SLOT (two numbers up to 255).", text);
            const char* path = next("a file");
            if (!path)
                return 2;
            file = path;
            if (!setAction(a == "--slot-get" ? Action::SlotGet : Action::SlotPut))
                return usage("Give one action only.");
        } else if (a == "--factory-get" || a == "--factory-put") {
            const char* text = next("a kind and a file");
            if (!text)
                return 2;
            // Base 0 as for --sub, so "0xF" is kind 15; 16 and above are refused.
            if (!parseNumber(text, 15, &kind))
                return usage("%s is not a kind of factory data (0 to 15).", text);
            const char* path = next("a file");
            if (!path)
                return 2;
            file = path;
            if (!setAction(a == "--factory-get" ? Action::FactoryGet : Action::FactoryPut))
                return usage("Give one action only.");
        } else {
            return usage("%s is not an option qxinfo knows.", a.c_str());
        }
    }
    // Checks that need all arguments seen, since options may come in any order.
    if (!haveConnection)
        return usage(
            "Say which module to reach: usb SERIAL, tcpip SERIAL, -t NIMBUS SERIAL or "
            "--serial-port PATH.");
    if (type == SERIAL && baud == 0)
        return usage("--serial-port needs --baud N.");
    if (type != SERIAL && baud != 0)
        return usage("--baud goes with --serial-port only.");
    if (count && action != Action::Watch)
        return usage("--count goes with --watch only.");

    // Stop signals are taken by --watch's wait; block them before any
    // thread starts so that they reach only that wait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked only for --watch; every other action keeps the default so Ctrl-C ends it at once.
    if (action == Action::Watch)
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Module module(0, 0);
    // The configuration must be set before connecting, since it decides whether sharing is used
    // for the connection.
    aErr err = module.setConfig(config);
    if (err != aErrNone)
        return fail(err, "Could not configure the connection");
    if (type == SERIAL) {
        // Zero-initialised, so the fields not set below start at zero.
        linkSpec spec{};
        spec.type = SERIAL;
        spec.serial_num = 0;
        spec.t.serial.baud_rate = static_cast<uint32_t>(baud);
        // The path must fit with its null byte: a buffer of 64 takes at most 63 characters.
        if (port.size() >= sizeof spec.t.serial.serial_port)
            return usage("The serial port's path is too long.");
        // port.size() + 1 copies the terminating null byte too.
        std::memcpy(spec.t.serial.serial_port, port.c_str(), port.size() + 1);
        if ((err = module.connectFromSpec(spec)) != aErrNone)
            return fail(err, "Could not reach a module on %s at %lu baud", port.c_str(), baud);
    } else if ((err = module.connect(type, serial)) != aErrNone) {
        return fail(err, "Could not connect to module %08X over %s", serial,
                    type == USB ? "USB" : type == TCPIP ? "TCP/IP" : "its sharing server");
    }
    // Always constructed, with address 2 when --sub is absent, but used only when sub > 0;
    // declared after module, so it is destroyed before it.
    Module behind(static_cast<uint8_t>(sub > 0 ? sub : 2), false, 0);
    Module* target_module = &module;
    if (sub > 0) {
        // Reaches the module at that address over the already connected module's link.
        if ((err = behind.connectThroughLinkModule(&module)) != aErrNone)
            return fail(err, "Could not reach the module at address %d through the router", sub);
        target_module = &behind;
    }
    switch (action) {
        case Action::Show:
            return show(*target_module);
        case Action::Watch:
            return watch(*target_module, target, count, stopSignals);
        case Action::Poll:
            return pollSerial(*target_module, reads);
        case Action::SlotGet:
            return slotGet(*target_module, target, file);
        case Action::SlotPut:
            return slotPut(*target_module, target, file);
        case Action::FactoryGet:
            return factoryGet(*target_module, static_cast<uint8_t>(kind), file);
        case Action::FactoryPut:
            return factoryPut(*target_module, static_cast<uint8_t>(kind), file);
    }
    // Every case returns, so this is reached only if action holds a value outside the enumeration.
    return 0;
}
