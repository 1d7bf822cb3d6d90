// birdtool: makes, shows and checks BIRD firmware files.
//
//   birdtool create -o FILE [blocks and options...]
//   birdtool info [-v] [--key W0,W1,W2,W3] FILE
//   birdtool verify [-v] FILE
//   birdtool extract [-v] [--key W0,W1,W2,W3] [--serial HEX] --block N -o OUT FILE
//   birdtool keygen NAME
//   birdtool sign KEY FILE [-c COMMENT]
//   birdtool verify PUBKEY FILE
//
// See README.md beside this file.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "BirdWriter.h"
#include "app/Log.h"
#include "app/store/AtomicFile.h"
#include "app/store/BirdFile.h"
#include "app/trust/Minisign.h"
#include "common/aVersion.h"

using namespace birdtool;

namespace {

// The exit codes: 0 when the command did what was asked, 1 when it failed on a file, a key or a
// signature, and 2 for a command line that cannot be used. Both _usage_error and main with no
// command return 2.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// main prints this text to standard output for -h, --help or help. With no command at all it goes
// to standard error with exit code 2.
const char kUsage[] =
    "usage:\n"
    "  birdtool create -o FILE [blocks, in file order] [options]\n"
    "  birdtool info [-v] [--key W0,W1,W2,W3] FILE\n"
    "  birdtool verify [-v] FILE\n"
    "  birdtool extract [-v] [--key W0,W1,W2,W3] [--serial HEX] --block N -o OUT FILE\n"
    "  birdtool keygen NAME\n"
    "  birdtool sign KEY FILE [-c COMMENT]\n"
    "  birdtool verify PUBKEY FILE\n"
    "\n"
    "signatures (minisign's file formats; the signature of FILE is FILE.minisig):\n"
    "  keygen NAME          writes the key pair NAME.pub and NAME.key (unencrypted); never\n"
    "                       replaces an existing key\n"
    "  sign KEY FILE        signs FILE with the secret key KEY; the trusted comment is\n"
    "                       \"model=M build=N\" from a BIRD file's identity block\n"
    "  -c, --comment TEXT   the trusted comment to sign instead (any file)\n"
    "  verify PUBKEY FILE   checks FILE.minisig with the public key PUBKEY\n"
    "\n"
    "blocks (each option adds one block; numbers are decimal or 0x hexadecimal):\n"
    "  --loader   addr=A[,flags=F],PAYLOAD       boot loader image (type 0)\n"
    "  --firmware addr=A[,flags=F],PAYLOAD       firmware image (type 1)\n"
    "  --serial-offsets serial=A[,usb=B]         serial number addresses (type 2)\n"
    "  --info build=N,version=V,serial=S,model=M identity, four 16-character fields (type 4)\n"
    "  --start-address A                         recovery loader start (type 5)\n"
    "  --raw-block type=T[,flags=F][,length=L][,PAYLOAD]  any block, data as given\n"
    "  PAYLOAD is file=PATH, hex=BYTES, or size=N[K|M][,fill=pattern|zero|erased|random|0xNN]"
    "[,seed=S]\n"
    "\n"
    "options:\n"
    "  --image-header version=X.Y.Z,build=N  \"FWID\" header at 0x100 in the first firmware\n"
    "                                        payload\n"
    "  --encipher-key W0,W1,W2,W3            encipher every firmware payload (recovery files)\n"
    "  --checksum V                          file checksum (default: CRC-32 of the block data)\n"
    "  --level N                             zlib level 0 to 9 (default 9)\n"
    "\n"
    "damage, for tests:\n"
    "  --block-count N      write N as the block count\n"
    "  --no-checksum        leave the checksum out\n"
    "  --trailing N         N extra bytes after the checksum\n"
    "  --cut-data N         keep only the first N bytes of the block data\n"
    "  --signature TEXT     four header characters instead of \"bird\"\n"
    "  --format-version V   16-bit format version instead of 0x0101\n"
    "  --truncate N         cut the finished file to N bytes (-N: drop the last N)\n"
    "  --flip OFFSET        invert the byte at OFFSET of the finished file (-1 is the last\n"
    "                       byte; repeatable)\n";

// Prints the message and ends the process with kExitUsage. Because it never returns, callers use
// it as a check that needs no error path after it. Nothing is written to the output file if a
// usage error comes before _write_file in _create.
[[noreturn]] void _usage_error(const std::string& text) {
    fprintf(stderr, "birdtool: %s\n(birdtool --help shows the usage)\n", text.c_str());
    exit(kExitUsage);
}

// Rejects empty text, a sign and leading whitespace, which strtoull would otherwise accept.
// Without this, "-1" would wrap to the largest value and " 5" would pass. Base 0 takes "0x10" as
// 16, and a leading 0 selects octal, so "010" reads as 8. Any trailing character fails, so "12K"
// is not a number here.
bool _parse_u64(const std::string& text, unsigned long long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' ||
        isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // strtoull only sets errno on failure, here ERANGE for a value past 64 bits. It must therefore
    // be cleared first so that a stale value does not reject a good number.
    errno = 0;
    char* end = nullptr;
    value = strtoull(text.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0';
}

// Parses an unsigned number no larger than `max`, 32 bits by default, or exits with a usage error
// naming `what`. For example, _number("8", "flags", 7) exits, while _number("0x7", "flags", 7)
// returns 7.
uint32_t _number(const std::string& text, const char* what,
                 unsigned long long max = 0xFFFFFFFFull) {
    unsigned long long value = 0;
    if (!_parse_u64(text, value) || value > max) {
        _usage_error(std::string("bad ") + what + " \"" + text + "\"");
    }
    return static_cast<uint32_t>(value);
}

// A byte offset or count; a negative one counts from the end of the file.
long long _offset(const std::string& text, const char* what) {
    const bool fromEnd = !text.empty() && text[0] == '-';
    const long long value = _number(fromEnd ? text.substr(1) : text, what);
    return fromEnd ? -value : value;
}

// A size with an optional K or M suffix.
size_t _size(std::string text) {
    unsigned long long scale = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
        scale = 1024;
        text.pop_back();
    } else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
        scale = 1024 * 1024;
        text.pop_back();
    }
    unsigned long long value = 0;
    if (!_parse_u64(text, value) || value > (1ull << 30) / scale) {
        _usage_error("bad size \"" + text + "\" (at most 1 GiB)");
    }
    return static_cast<size_t>(value * scale);
}

// "key=value,key=value" into pairs, keys checked against `allowed`.
std::vector<std::pair<std::string, std::string>> _pairs(const std::string& spec, const char* option,
                                                        std::vector<std::string> allowed) {
    std::vector<std::pair<std::string, std::string>> result;
    size_t start = 0;
    while (start <= spec.size()) {
        size_t comma = spec.find(',', start);
        if (comma == std::string::npos) {
            comma = spec.size();
        }
        const std::string item = spec.substr(start, comma - start);
        const size_t equals = item.find('=');
        if (equals == std::string::npos || equals == 0) {
            _usage_error(std::string(option) + ": expected key=value, got \"" + item + "\"");
        }
        const std::string key = item.substr(0, equals);
        bool known = false;
        for (const std::string& name : allowed) {
            known = known || name == key;
        }
        if (!known) {
            _usage_error(std::string(option) + ": unknown key \"" + key + "\"");
        }
        for (const auto& pair : result) {
            if (pair.first == key) {
                _usage_error(std::string(option) + ": \"" + key + "\" given twice");
            }
        }
        result.emplace_back(key, item.substr(equals + 1));
        // After the last item, comma equals the string size, so start becomes size + 1 and the
        // loop ends.
        start = comma + 1;
    }
    return result;
}

// Returns a pointer to the value inside `pairs`. It stays valid only while that vector lives and
// is not changed, and it is null when the key was not given.
const std::string* _find(const std::vector<std::pair<std::string, std::string>>& pairs,
                         const char* key) {
    for (const auto& pair : pairs) {
        if (pair.first == key) {
            return &pair.second;
        }
    }
    return nullptr;
}

// Reads the whole file as bytes. On an open failure it returns false with errno left by the failed
// open, which callers print through strerror.
bool _read_file(const std::string& path, Bytes& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Spaces, colons and periods are dropped before digits are paired, so "de:ad be.ef" gives four
// bytes. Note that "a b" becomes "ab", one byte, since pairing ignores where the separators were.
Bytes _hex_bytes(const std::string& text, const char* option) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else if (c != ' ' && c != ':' && c != '.') {
            _usage_error(std::string(option) + ": bad hex text \"" + text + "\"");
        }
    }
    if (digits.size() % 2 != 0) {
        _usage_error(std::string(option) + ": odd number of hex digits");
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

// The payload of a block option: file=, hex= or size= with fill= and seed=.
Bytes _payload(const std::vector<std::pair<std::string, std::string>>& pairs, const char* option,
               bool required) {
    const std::string* file = _find(pairs, "file");
    const std::string* hex = _find(pairs, "hex");
    const std::string* size = _find(pairs, "size");
    const int sources = (file != nullptr) + (hex != nullptr) + (size != nullptr);
    if (sources > 1 || (required && sources == 0)) {
        _usage_error(std::string(option) + ": give exactly one of file=, hex= and size=");
    }
    // fill= and seed= only shape generated data, so giving them with file= or hex= is a usage
    // error rather than being silently ignored.
    if ((_find(pairs, "fill") != nullptr || _find(pairs, "seed") != nullptr) && size == nullptr) {
        _usage_error(std::string(option) + ": fill= and seed= go with size=");
    }
    Bytes bytes;
    if (file != nullptr) {
        if (!_read_file(*file, bytes)) {
            fprintf(stderr, "birdtool: cannot read %s: %s\n", file->c_str(), strerror(errno));
            exit(kExitFailed);
        }
    } else if (hex != nullptr) {
        bytes = _hex_bytes(*hex, option);
    } else if (size != nullptr) {
        Fill fill = Fill::kPattern;
        uint8_t byte = 0;
        if (const std::string* name = _find(pairs, "fill")) {
            if (*name == "pattern") {
                fill = Fill::kPattern;
            } else if (*name == "zero") {
                fill = Fill::kZero;
            } else if (*name == "erased") {
                fill = Fill::kErased;
            } else if (*name == "random") {
                fill = Fill::kRandom;
            } else {
                fill = Fill::kByte;
                byte = static_cast<uint8_t>(_number(*name, "fill byte", 0xFF));
            }
        }
        const std::string* seed = _find(pairs, "seed");
        bytes = MakePayload(_size(*size), fill, byte, seed != nullptr ? _number(*seed, "seed") : 0);
    }
    return bytes;
}

// Block flags fit in 0 to 7, and a missing flags= gives 0.
uint8_t _flags(const std::vector<std::pair<std::string, std::string>>& pairs) {
    const std::string* flags = _find(pairs, "flags");
    return flags != nullptr ? static_cast<uint8_t>(_number(*flags, "flags (0 to 7)", 7)) : 0;
}

// Parses exactly four comma-separated words into key[0..3] and exits otherwise. Every word is read
// as hexadecimal, so "10,0x20,a,FF" gives 16, 32, 10 and 255.
void _key_words(const std::string& text, uint32_t key[4], const char* option) {
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = text.find(',', start);
        // The first three words must end at a comma and the fourth must not. So "1,2,3" and
        // "1,2,3,4,5" both fail.
        if ((i < 3) != (comma != std::string::npos)) {
            _usage_error(std::string(option) + " takes four words W0,W1,W2,W3");
        }
        const std::string word = text.substr(start, i < 3 ? comma - start : std::string::npos);
        // Key words are hexadecimal, with or without 0x.
        const std::string digits =
            word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') ? word
                                                                                    : "0x" + word;
        key[i] = _number(digits, "key word");
        start = comma + 1;
    }
}

// The extra %c makes sscanf return 4 when anything follows the patch number, so "1.2.3x" fails.
// Only exactly three fields pass. Major and minor must fit 8 bits and patch 24 bits, the ranges
// passed to aVersion_Pack.
bool _packed_version(const std::string& text, uint32_t& packed) {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    char extra = 0;
    if (sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &extra) != 3 || major > 255 ||
        minor > 255 || patch > 0xFFFFFF) {
        return false;
    }
    packed = aVersion_Pack(static_cast<uint8_t>(major), static_cast<uint8_t>(minor), patch);
    return true;
}

// Checks fclose as well as fwrite, because a buffered write can first fail when the stream is
// flushed at close.
bool _write_file(const std::string& path, const Bytes& bytes) {
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && ok;
}

// Takes the value of option `arg` (either "--opt=value" or the next argument).
std::string _value(int argc, char** argv, int& i) {
    const char* arg = argv[i];
    const char* equals = strchr(arg, '=');
    if (arg[0] == '-' && arg[1] == '-' && equals != nullptr) {
        return equals + 1;
    }
    if (i + 1 >= argc) {
        _usage_error(std::string(arg) + " needs a value");
    }
    return argv[++i];
}

// Matches the exact option or the option followed by '='. So "--serial" does not match
// "--serial-offsets", and "--loaderx" matches nothing.
bool _is(const char* arg, const char* option) {
    const size_t length = strlen(option);
    return strncmp(arg, option, length) == 0 && (arg[length] == '\0' || arg[length] == '=');
}

// Builds a BIRD file from the command line. Block options are appended in argument order, which
// becomes file order, while the other options set Layout fields or flags. After parsing, the image
// header goes into the first firmware block and then every firmware block is enciphered. FileBytes
// then lays out the file, --truncate and --flip damage the result, and only then is the file
// written.
int _create(int argc, char** argv) {
    std::string output;
    std::vector<Block> blocks;
    Layout layout;
    bool encipher = false;
    uint32_t key[4] = {0, 0, 0, 0};
    bool imageHeader = false;
    uint32_t imageVersion = 0;
    uint32_t imageBuild = 0;
    bool truncate = false;
    long long truncateAt = 0;
    std::vector<long long> flips;
    std::string reason;

    // argv[0] is the program and argv[1] the command, so options start at 2.
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "-o") == 0 || _is(arg, "--output")) {
            output = _value(argc, argv, i);
        } else if (_is(arg, "--loader") || _is(arg, "--firmware")) {
            const bool loader = _is(arg, "--loader");
            const char* option = loader ? "--loader" : "--firmware";
            const auto pairs = _pairs(_value(argc, argv, i), option,
                                      {"addr", "flags", "file", "hex", "size", "fill", "seed"});
            const std::string* addr = _find(pairs, "addr");
            if (addr == nullptr) {
                _usage_error(std::string(option) + " needs addr=");
            }
            blocks.push_back(MakeAddressed(loader ? kLoader : kFirmware, _flags(pairs),
                                           _number(*addr, "address"),
                                           _payload(pairs, option, true)));
        } else if (_is(arg, "--serial-offsets")) {
            const auto pairs = _pairs(_value(argc, argv, i), "--serial-offsets", {"serial", "usb"});
            const std::string* serial = _find(pairs, "serial");
            const std::string* usb = _find(pairs, "usb");
            blocks.push_back(MakeSerialOffsets(serial != nullptr ? _number(*serial, "address") : 0,
                                               usb != nullptr ? _number(*usb, "address") : 0));
        } else if (_is(arg, "--info")) {
            const auto pairs =
                _pairs(_value(argc, argv, i), "--info", {"build", "version", "serial", "model"});
            Identity identity;
            const std::string* field = nullptr;
            // A field that was not given is passed on as an empty string. MakeInfo decides whether
            // the identity is acceptable and says why in `reason`.
            identity.build = (field = _find(pairs, "build")) != nullptr ? *field : "";
            identity.version = (field = _find(pairs, "version")) != nullptr ? *field : "";
            identity.serial = (field = _find(pairs, "serial")) != nullptr ? *field : "";
            identity.model = (field = _find(pairs, "model")) != nullptr ? *field : "";
            Block block;
            if (!MakeInfo(identity, block, reason)) {
                _usage_error("--info: " + reason);
            }
            blocks.push_back(block);
        } else if (_is(arg, "--start-address")) {
            blocks.push_back(MakeStartAddress(_number(_value(argc, argv, i), "address")));
        } else if (_is(arg, "--raw-block")) {
            const auto pairs =
                _pairs(_value(argc, argv, i), "--raw-block",
                       {"type", "flags", "length", "file", "hex", "size", "fill", "seed"});
            const std::string* type = _find(pairs, "type");
            if (type == nullptr) {
                _usage_error("--raw-block needs type=");
            }
            Block block;
            // Block types range from 0 to 31. Any type, including the named ones, may be written
            // with its data exactly as given.
            block.type = static_cast<uint8_t>(_number(*type, "block type (0 to 31)", 31));
            block.flags = _flags(pairs);
            block.data = _payload(pairs, "--raw-block", false);
            // length= records a declared length apart from the data itself, so the block header
            // can disagree with the bytes that follow.
            if (const std::string* length = _find(pairs, "length")) {
                block.lengthOverride = true;
                block.length = _number(*length, "length");
            }
            blocks.push_back(block);
        } else if (_is(arg, "--image-header")) {
            const auto pairs =
                _pairs(_value(argc, argv, i), "--image-header", {"version", "build"});
            const std::string* version = _find(pairs, "version");
            const std::string* build = _find(pairs, "build");
            if (version == nullptr || build == nullptr ||
                !_packed_version(*version, imageVersion)) {
                _usage_error("--image-header needs version=X.Y.Z,build=N");
            }
            imageBuild = _number(*build, "build");
            imageHeader = true;
        } else if (_is(arg, "--encipher-key")) {
            _key_words(_value(argc, argv, i), key, "--encipher-key");
            encipher = true;
        } else if (_is(arg, "--checksum")) {
            layout.checksumOverride = true;
            layout.checksum = _number(_value(argc, argv, i), "checksum");
        } else if (_is(arg, "--level")) {
            // The zlib level is limited to 0 to 9 here. The default stays whatever Layout holds.
            layout.level = static_cast<int>(_number(_value(argc, argv, i), "level (0 to 9)", 9));
        } else if (_is(arg, "--block-count")) {
            layout.countOverride = true;
            layout.count = _number(_value(argc, argv, i), "block count");
        } else if (strcmp(arg, "--no-checksum") == 0) {
            layout.omitChecksum = true;
        } else if (_is(arg, "--trailing")) {
            // Trailing bytes are capped at 1 MiB (1 << 20).
            layout.trailing = _number(_value(argc, argv, i), "byte count", 1u << 20);
        } else if (_is(arg, "--cut-data")) {
            layout.cutData = true;
            layout.cutAt = _number(_value(argc, argv, i), "byte count");
        } else if (_is(arg, "--signature")) {
            const std::string text = _value(argc, argv, i);
            if (text.size() != 4) {
                _usage_error("--signature takes four characters");
            }
            // Copies exactly four bytes with no terminator. The check above makes sure there are
            // four.
            memcpy(layout.signature, text.data(), 4);
        } else if (_is(arg, "--format-version")) {
            layout.formatVersion =
                static_cast<uint16_t>(_number(_value(argc, argv, i), "format version", 0xFFFF));
        } else if (_is(arg, "--truncate")) {
            truncate = true;
            truncateAt = _offset(_value(argc, argv, i), "byte count");
        } else if (_is(arg, "--flip")) {
            flips.push_back(_offset(_value(argc, argv, i), "offset"));
        } else {
            _usage_error(std::string("create: unknown argument ") + arg);
        }
    }
    if (output.empty()) {
        _usage_error("create needs -o FILE");
    }

    // Only the first firmware block in file order gets the header, and later firmware blocks are
    // left as they are.
    if (imageHeader) {
        Block* first = nullptr;
        for (Block& block : blocks) {
            if (block.type == kFirmware && first == nullptr) {
                first = &block;
            }
        }
        if (first == nullptr) {
            _usage_error("--image-header needs a --firmware block");
        }
        // This runs before the enciphering below, so Encipher sees the payload with the header
        // already in place.
        if (!WriteImageHeader(*first, imageVersion, imageBuild, reason)) {
            _usage_error("--image-header: " + reason);
        }
    }
    if (encipher) {
        for (Block& block : blocks) {
            if (block.type == kFirmware) {
                Encipher(block, key);
            }
        }
    }

    Bytes file;
    if (!FileBytes(blocks, layout, file, reason)) {
        fprintf(stderr, "birdtool: %s\n", reason.c_str());
        return kExitFailed;
    }
    // A negative value counts from the end: with a 100-byte file, --truncate -10 keeps 90 bytes.
    // --truncate 200 leaves the file whole, because keep is not below size. --truncate -150 exits,
    // because keep would be -50.
    if (truncate) {
        const long long size = static_cast<long long>(file.size());
        const long long keep = truncateAt < 0 ? size + truncateAt : truncateAt;
        if (keep < 0) {
            _usage_error("--truncate cuts more than the whole file (" + std::to_string(size) +
                         " bytes)");
        }
        if (keep < size) {
            file.resize(static_cast<size_t>(keep));
        }
    }
    // Flips are applied after truncation, so offsets refer to the cut file and -1 is its last
    // byte. Flipping the same offset twice inverts it back to the original byte.
    for (long long offset : flips) {
        const long long size = static_cast<long long>(file.size());
        const long long at = offset < 0 ? size + offset : offset;
        if (at < 0 || at >= size) {
            _usage_error("--flip offset " + std::to_string(offset) + " lies outside the file (" +
                         std::to_string(size) + " bytes)");
        }
        file[static_cast<size_t>(at)] ^= 0xFF;
    }
    // The file is written only after every option and check has passed, so a usage error never
    // leaves a partial output file.
    if (!_write_file(output, file)) {
        fprintf(stderr, "birdtool: cannot write %s: %s\n", output.c_str(), strerror(errno));
        return kExitFailed;
    }
    return kExitOk;
}

// Diagnostics of the loader: on standard error with -v, else kept so that
// the last line can explain a failure.
class LoaderLog {
  public:
    // Turns on the BirdFile debug package. In verbose mode the loader's lines go straight to
    // standard error; otherwise they collect in a memory stream that Reasons reads later. The
    // object must live for as long as loading runs.
    explicit LoaderLog(bool verbose) : verbose_(verbose) {
        Log::ActivatePackage(DEBUG_BirdFile);
        if (verbose_) {
            Log::SetOutput(stderr);
        } else {
            stream_ = open_memstream(&text_, &length_);
            Log::SetOutput(stream_);
        }
    }
    // Log output is reset before the stream is closed, so Log never writes into a closed stream.
    // The buffer from open_memstream belongs to the caller and is freed only after fclose.
    ~LoaderLog() {
        Log::SetOutput(nullptr);
        if (stream_ != nullptr) {
            fclose(stream_);
        }
        free(text_);
    }
    // The diagnostic lines that tell why loading failed.
    std::vector<std::string> Reasons() {
        std::vector<std::string> reasons;
        if (stream_ == nullptr) {
            return reasons;  // already on standard error
        }
        fflush(stream_);
        // Uses length_ rather than a terminator, and treats a buffer that was never set as empty
        // text.
        const std::string text(text_ != nullptr ? text_ : "", length_);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(start, end - start);
            for (const char* prefix : {"BIRDFILE: Error", "BIRDFILE: Block", "BIRDFILE: BIRD"}) {
                if (line.compare(0, strlen(prefix), prefix) == 0) {
                    reasons.push_back(line);
                    break;
                }
            }
            start = end + 1;
        }
        return reasons;
    }

  private:
    // stream_ stays null in verbose mode. Reasons uses this to tell that the lines are already on
    // standard error.
    bool verbose_;
    FILE* stream_ = nullptr;
    char* text_ = nullptr;
    size_t length_ = 0;
};

// The options shared by info, verify and extract: decipher with key from --key, serial with
// serialNumber from --serial, and hasBlock with block from --block. The flags record whether each
// value was given, since 0 is a valid key word, serial number and block index.
struct ReadOptions {
    bool verbose = false;
    bool decipher = false;
    uint32_t key[4] = {0, 0, 0, 0};
    bool serial = false;
    uint32_t serialNumber = 0;
    bool hasBlock = false;
    uint32_t block = 0;
    std::string output;
    std::string path;
};

// `extract` enables --serial, --block and -o. --key is rejected for the verify command, since
// `keyed` is false there. A lone "-" is taken as a path, and exactly one path is required.
ReadOptions _read_options(int argc, char** argv, bool extract) {
    ReadOptions options;
    const char* command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        const bool keyed = strcmp(command, "verify") != 0;
        if (strcmp(arg, "-v") == 0 || strcmp(arg, "--verbose") == 0) {
            options.verbose = true;
        } else if (keyed && _is(arg, "--key")) {
            _key_words(_value(argc, argv, i), options.key, "--key");
            options.decipher = true;
        } else if (extract && _is(arg, "--serial")) {
            std::string text = _value(argc, argv, i);
            // The serial number is always hexadecimal: "1234" reads as 0x1234, while "0x1234"
            // becomes "0x0x1234" and is rejected.
            options.serialNumber = _number("0x" + text, "serial number");
            options.serial = true;
        } else if (extract && _is(arg, "--block")) {
            options.block = _number(_value(argc, argv, i), "block index");
            options.hasBlock = true;
        } else if (extract && (strcmp(arg, "-o") == 0 || _is(arg, "--output"))) {
            options.output = _value(argc, argv, i);
        } else if (arg[0] == '-' && arg[1] != '\0') {
            _usage_error(std::string(command) + ": unknown argument " + arg);
        } else if (options.path.empty()) {
            options.path = arg;
        } else {
            _usage_error(std::string(command) + " takes one file");
        }
    }
    if (options.path.empty()) {
        _usage_error(std::string(command) + " needs a file");
    }
    if (extract && (!options.hasBlock || options.output.empty())) {
        _usage_error("extract needs --block N and -o OUT");
    }
    return options;
}

// Returns null for types without a name, so _info prints them as "type-N".
const char* _type_name(uint8_t type) {
    switch (type) {
        case BirdFile::BLOCK_LOADER:
            return "loader";
        case BirdFile::BLOCK_FIRMWARE:
            return "firmware";
        case BirdFile::BLOCK_SERIAL_OFFSETS:
            return "serial-offsets";
        case BirdFile::BLOCK_INFO:
            return "info";
        case BirdFile::BLOCK_START_ADDRESS:
            return "start-address";
        default:
            return nullptr;
    }
}

// The zlib CRC-32 of the range, started from the initial value crc32(0, Z_NULL, 0) returns.
uint32_t _crc(const unsigned char* bytes, uint32_t length) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes, length));
}

// Reads the 16-byte, space-padded field at `offset` and drops trailing spaces, so "M1" followed by
// 14 spaces gives "M1" and an all-space field gives "". It assumes the block holds at least offset
// + 16 bytes.
std::string _field(const BirdBlock& block, size_t offset) {
    std::string text(reinterpret_cast<const char*>(block.data) + offset, 16);
    const size_t end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// The generic `otherwise` text is printed only when there are no collected reasons. This is always
// the case in verbose mode, where the loader's lines have already gone to standard error.
void _report(const std::string& path, const std::vector<std::string>& reasons,
             const char* otherwise) {
    if (reasons.empty()) {
        fprintf(stderr, "birdtool: %s: %s\n", path.c_str(), otherwise);
    }
    for (const std::string& reason : reasons) {
        fprintf(stderr, "birdtool: %s: %s\n", path.c_str(), reason.c_str());
    }
}

// Deciphers the firmware blocks only after a successful load and only when --key was given. The
// key is used as given, with no check here that it is the right one.
bool _load(const ReadOptions& options, BirdFile& file, LoaderLog& log) {
    file.path = options.path;
    if (!file.Load()) {
        _report(options.path, log.Reasons(), "cannot be loaded");
        return false;
    }
    if (options.decipher) {
        file.DecodeFirmwareBlocks(options.key);
    }
    return true;
}

// Prints the header, then one line per block with the details its type allows, then the identity,
// the serial offsets and, if found, the image header of the first firmware block.
int _info(int argc, char** argv) {
    const ReadOptions options = _read_options(argc, argv, false);
    LoaderLog log(options.verbose);
    BirdFile file;
    if (!_load(options, file, log)) {
        return kExitFailed;
    }
    printf("file: %s\n", file.path.c_str());
    char signature[5];
    // The signature is stored as one 32-bit value whose top byte is the first character.
    // Characters that cannot be printed show as '?'.
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(file.signature >> (24 - 8 * i));
        signature[i] = isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    signature[4] = '\0';
    printf("signature: %s\n", signature);
    printf("format: 0x%04X\n", file.version);
    printf("blocks: %u\n", file.blockCount);
    printf("checksum: 0x%08X\n", file.checksum);
    for (size_t i = 0; i < file.blocks.size(); ++i) {
        const BirdBlock& block = file.blocks[i];
        const char* name = _type_name(block.type);
        if (name != nullptr) {
            printf("block %zu: %s", i, name);
        } else {
            printf("block %zu: type-%u", i, block.type);
        }
        printf(" flags=%u length=%u", block.flags, block.length);
        switch (block.type) {
            case BirdFile::BLOCK_LOADER:
            case BirdFile::BLOCK_FIRMWARE:
                // The first four data bytes of loader and firmware blocks hold the address, so the
                // payload size and CRC cover only the bytes after them.
                printf(" address=0x%08X payload=%u crc=0x%08X", block.address, block.length - 4,
                       _crc(block.data + 4, block.length - 4));
                break;
            case BirdFile::BLOCK_SERIAL_OFFSETS:
                printf(" serial=0x%08X usb=0x%08X", GetInt(block.data), GetInt(block.data + 4));
                break;
            case BirdFile::BLOCK_INFO:
                break;
            case BirdFile::BLOCK_START_ADDRESS:
                printf(" start=0x%08X", GetInt(block.data));
                break;
            default:
                printf(" crc=0x%08X", _crc(block.data, block.length));
                break;
        }
        printf("\n");
    }
    const std::vector<BirdBlock> infos = file.FindBlocks(BirdFile::BLOCK_INFO);
    if (!infos.empty()) {
        printf("build: %u\n", file.GetBuild());
        printf("version: %s\n", file.GetVersion().c_str());
        printf("serial: %08X\n", file.GetSerialNumber());
        // Offset 48 of the identity block is read as the model field, the same offset
        // _bird_comment uses for the trusted comment.
        printf("model: %s\n", _field(infos.front(), 48).c_str());
    } else {
        printf("identity: none\n");
    }
    if (file.hasSerialOffsets) {
        printf("serial-offsets: serial=0x%08X usb=0x%08X\n", file.serialOffset,
               file.descriptorOffset);
    } else {
        printf("serial-offsets: none\n");
    }
    const std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // The image header is reported only when the first firmware payload, past its 4 address bytes,
    // is long enough to hold it and begins with kImageMagic at kImageHeaderOffset. Its packed
    // version is at +4 and its build at +8. With --key the check runs on the deciphered data.
    if (!firmware.empty() &&
        firmware.front().length >= 4 + kImageHeaderOffset + kImageHeaderLength &&
        memcmp(firmware.front().data + 4 + kImageHeaderOffset, kImageMagic, 4) == 0) {
        const unsigned char* header = firmware.front().data + 4 + kImageHeaderOffset;
        const uint32_t packed = GetInt(header + 4);
        char version[32];
        aVersion_ParseString(packed, version, sizeof(version));
        printf("image-header: version=%s build=%u packed=0x%08X\n", version, GetInt(header + 8),
               packed);
    }
    return kExitOk;
}

// Works in two stages: VerifyFile checks the file at the path first, and only then is the whole
// file loaded. --key is refused for this command, so firmware blocks are never deciphered here.
int _verify(int argc, char** argv) {
    const ReadOptions options = _read_options(argc, argv, false);
    LoaderLog log(options.verbose);
    if (!BirdFile::VerifyFile(options.path.c_str())) {
        _report(options.path, log.Reasons(), "not a BIRD file header");
        return kExitFailed;
    }
    BirdFile file;
    if (!_load(options, file, log)) {
        return kExitFailed;
    }
    printf("%s: ok, %u blocks\n", options.path.c_str(), file.blockCount);
    return kExitOk;
}

// The serial number is replaced before the block is copied, so an extracted block shows the new
// serial. Block indexes start at 0. Loader and firmware blocks are written without their 4-byte
// address, and every other type is written whole.
int _extract(int argc, char** argv) {
    const ReadOptions options = _read_options(argc, argv, true);
    LoaderLog log(options.verbose);
    BirdFile file;
    if (!_load(options, file, log)) {
        return kExitFailed;
    }
    if (options.serial && !file.ReplaceSerialNumber(options.serialNumber)) {
        fprintf(stderr, "birdtool: %s: the serial number cannot be written into this file\n",
                options.path.c_str());
        return kExitFailed;
    }
    if (options.block >= file.blocks.size()) {
        fprintf(stderr, "birdtool: %s has %zu blocks\n", options.path.c_str(), file.blocks.size());
        return kExitFailed;
    }
    const BirdBlock& block = file.blocks[options.block];
    const bool addressed =
        block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE;
    const unsigned char* begin = block.data + (addressed ? 4 : 0);
    const Bytes bytes(begin, static_cast<const unsigned char*>(block.data) + block.length);
    if (!_write_file(options.output, bytes)) {
        fprintf(stderr, "birdtool: cannot write %s: %s\n", options.output.c_str(), strerror(errno));
        return kExitFailed;
    }
    return kExitOk;
}

// --- signatures ---------------------------------------------------------------

const char kSignatureSuffix[] = ".minisig";
// Only the trusted comment is covered by the signature. This fixed untrusted comment is written
// alongside it.
const char kUntrustedComment[] = "signature from birdtool secret key";

// Loops over partial writes and retries after EINTR. A write that returns 0 counts as a failure,
// so the loop cannot spin forever.
bool _write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Creates `path` with `mode`, never through a symbolic link and never over
// an existing file, and writes `text` into it.
bool _create_new(const std::string& path, const std::string& text, mode_t mode) {
    // O_CREAT with O_EXCL fails if anything exists at the path, a dangling symbolic link included,
    // and O_NOFOLLOW refuses a link. fsync runs before close so the key is on disk when success is
    // reported.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    // The umask may only have narrowed the mode; set it exactly.
    bool ok = fchmod(fd, mode) == 0 && _write_all(fd, text) && fsync(fd) == 0;
    // errno is saved before close and unlink can change it, and restored so the caller's message
    // names the first failure. On any failure the partly written file is removed.
    const int error = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(path.c_str());
        errno = error;
    }
    return ok;
}

// Refuses an existing NAME.key or NAME.pub before generating; lstat counts links too, and O_EXCL
// in _create_new catches a file that appears between the check and the write. The secret key is
// written first with mode 0600, and its memory is zeroed in both the key and its text. If the
// public key then cannot be written, the secret key is removed so no half pair remains.
int _keygen(int argc, char** argv) {
    if (argc != 3 || (argv[2][0] == '-' && argv[2][1] != '\0')) {
        _usage_error("keygen takes one name: it writes NAME.pub and NAME.key");
    }
    const std::string name = argv[2];
    const std::string publicPath = name + ".pub";
    const std::string secretPath = name + ".key";
    for (const std::string& path : {secretPath, publicPath}) {
        struct stat info {};
        if (lstat(path.c_str(), &info) == 0) {
            fprintf(stderr, "birdtool: %s already exists, and keygen never replaces a key\n",
                    path.c_str());
            return kExitFailed;
        }
    }
    minisign::PublicKey publicKey;
    minisign::SecretKey secretKey;
    std::string why;
    if (!minisign::GenerateKeyPair(publicKey, secretKey, why)) {
        fprintf(stderr, "birdtool: the key pair %s\n", why.c_str());
        return kExitFailed;
    }
    std::string secretText = minisign::FormatSecretKey(secretKey);
    sodium_memzero(secretKey.key.data(), secretKey.key.size());
    const bool secretWritten = _create_new(secretPath, secretText, 0600);
    // errno is saved before sodium_memzero, so the message reports the error from creating the
    // secret key.
    const int error = errno;
    sodium_memzero(&secretText[0], secretText.size());
    if (!secretWritten) {
        fprintf(stderr, "birdtool: cannot create %s: %s\n", secretPath.c_str(), strerror(error));
        return kExitFailed;
    }
    if (!_create_new(publicPath, minisign::FormatPublicKey(publicKey), 0644)) {
        fprintf(stderr, "birdtool: cannot create %s: %s\n", publicPath.c_str(), strerror(errno));
        unlink(secretPath.c_str());
        return kExitFailed;
    }
    printf("key id: %s\n", minisign::KeyIdText(publicKey.id).c_str());
    printf("public key: %s\n", publicPath.c_str());
    printf("secret key: %s (unencrypted; keep it secret)\n", secretPath.c_str());
    return kExitOk;
}

// "model=M build=N" from the identity block of a BIRD file, when the bytes
// are one that loads.
bool _bird_comment(const std::string& path, const Bytes& bytes, std::string& comment) {
    BirdFile file;
    file.path = path;
    if (!file.LoadData(bytes.data(), bytes.size())) {
        return false;
    }
    const std::vector<BirdBlock> infos = file.FindBlocks(BirdFile::BLOCK_INFO);
    if (infos.empty()) {
        return false;
    }
    comment = "model=" + _field(infos.front(), 48) + " build=" + std::to_string(file.GetBuild());
    return true;
}

// Takes exactly two plain arguments, the secret key and then the file, and -c replaces the comment
// taken from the identity block. The secret key bytes are zeroed on every path after they are
// read. The signature goes to FILE.minisig through AtomicFile, which replaces an earlier
// signature.
int _sign(int argc, char** argv) {
    std::vector<std::string> files;
    bool hasComment = false;
    std::string comment;
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "-c") == 0 || _is(arg, "--comment")) {
            comment = _value(argc, argv, i);
            hasComment = true;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            _usage_error(std::string("sign: unknown argument ") + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) {
        _usage_error("sign takes a secret key and a file");
    }
    const std::string& keyPath = files[0];
    const std::string& path = files[1];
    minisign::SecretKey key;
    std::string why;
    if (!minisign::ReadSecretKey(keyPath, key, why)) {
        fprintf(stderr, "birdtool: %s\n", why.c_str());
        return kExitFailed;
    }
    Bytes bytes;
    if (!_read_file(path, bytes)) {
        fprintf(stderr, "birdtool: cannot read %s: %s\n", path.c_str(), strerror(errno));
        sodium_memzero(key.key.data(), key.key.size());
        return kExitFailed;
    }
    if (!hasComment && !_bird_comment(path, bytes, comment)) {
        fprintf(stderr,
                "birdtool: %s is not a BIRD file with an identity block; give the trusted "
                "comment with -c\n",
                path.c_str());
        sodium_memzero(key.key.data(), key.key.size());
        return kExitFailed;
    }
    minisign::Signature signature;
    const bool made =
        minisign::Sign(key, bytes.data(), bytes.size(), comment, kUntrustedComment, signature, why);
    sodium_memzero(key.key.data(), key.key.size());
    if (!made) {
        fprintf(stderr, "birdtool: the signature %s\n", why.c_str());
        return kExitFailed;
    }
    const std::string signaturePath = path + kSignatureSuffix;
    const std::string text = minisign::FormatSignature(signature);
    int error = 0;
    // Success is aErrNone, and on failure `error` holds the errno value printed below.
    if (AtomicFile::Write(signaturePath.c_str(), text.data(), text.size(), &error) != aErrNone) {
        fprintf(stderr, "birdtool: cannot write %s: %s\n", signaturePath.c_str(), strerror(error));
        return kExitFailed;
    }
    printf("%s: signed with key %s\n", signaturePath.c_str(),
           minisign::KeyIdText(signature.id).c_str());
    printf("Trusted comment: %s\n", signature.trustedComment.c_str());
    return kExitOk;
}

// verify PUBKEY FILE: FILE.minisig checked as `minisign -V` checks it.
int _verify_signature(const std::string& keyPath, const std::string& path) {
    minisign::PublicKey key;
    std::string why;
    if (!minisign::ReadPublicKey(keyPath, key, why)) {
        fprintf(stderr, "birdtool: %s\n", why.c_str());
        return kExitFailed;
    }
    const std::string signaturePath = path + kSignatureSuffix;
    struct stat info {};
    if (stat(signaturePath.c_str(), &info) != 0 && errno == ENOENT) {
        fprintf(stderr, "birdtool: %s has no signature: there is no %s\n", path.c_str(),
                signaturePath.c_str());
        return kExitFailed;
    }
    minisign::Signature signature;
    if (!minisign::ReadSignature(signaturePath, signature, why)) {
        fprintf(stderr, "birdtool: %s\n", why.c_str());
        return kExitFailed;
    }
    Bytes bytes;
    if (!_read_file(path, bytes)) {
        fprintf(stderr, "birdtool: cannot read %s: %s\n", path.c_str(), strerror(errno));
        return kExitFailed;
    }
    // Each verdict has its own message, and OtherKey names both key ids so the wrong key can be
    // told from a damaged file. Any verdict not listed falls through to the failure below.
    switch (minisign::Verify(key, signature, bytes.data(), bytes.size())) {
        case minisign::Verdict::Valid:
            printf("Signature and comment signature verified\n");
            printf("Trusted comment: %s\n", signature.trustedComment.c_str());
            return kExitOk;
        case minisign::Verdict::OtherKey:
            fprintf(stderr, "birdtool: %s was made with key %s, not with key %s of %s\n",
                    signaturePath.c_str(), minisign::KeyIdText(signature.id).c_str(),
                    minisign::KeyIdText(key.id).c_str(), keyPath.c_str());
            return kExitFailed;
        case minisign::Verdict::BadSignature:
            fprintf(stderr,
                    "birdtool: %s does not match its signature %s: the file was changed or the "
                    "signature is not its own\n",
                    path.c_str(), signaturePath.c_str());
            return kExitFailed;
        case minisign::Verdict::BadComment:
            fprintf(stderr,
                    "birdtool: the trusted comment of %s was altered: its signature does not "
                    "hold\n",
                    signaturePath.c_str());
            return kExitFailed;
    }
    return kExitFailed;
}

// "verify" with two files checks a signature, with one a BIRD file.
bool _signature_verify_form(int argc, char** argv) {
    int files = 0;
    for (int i = 2; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return false;
        }
        ++files;
    }
    return files == 2;
}

}  // namespace

// Dispatches on argv[1]. The two-file signature form of verify is tested before the BIRD form,
// because both share the command name. _usage_error never returns, so the last line needs no
// return.
int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    const char* command = argv[1];
    if (strcmp(command, "-h") == 0 || strcmp(command, "--help") == 0 ||
        strcmp(command, "help") == 0) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    if (strcmp(command, "create") == 0) {
        return _create(argc, argv);
    }
    if (strcmp(command, "info") == 0) {
        return _info(argc, argv);
    }
    if (strcmp(command, "verify") == 0 && _signature_verify_form(argc, argv)) {
        return _verify_signature(argv[2], argv[3]);
    }
    if (strcmp(command, "verify") == 0) {
        return _verify(argc, argv);
    }
    if (strcmp(command, "extract") == 0) {
        return _extract(argc, argv);
    }
    if (strcmp(command, "keygen") == 0) {
        return _keygen(argc, argv);
    }
    if (strcmp(command, "sign") == 0) {
        return _sign(argc, argv);
    }
    _usage_error(std::string("unknown command ") + command);
}
