/*
 * Turns module descriptions, given either as comma-separated KEY=VALUE specs or as a JSON config
 * file, into ModuleConfig and SimConfig values, and checks the result. Both forms end in applyKey:
 * the JSON reader first converts each value to the text the command line would carry, so ranges
 * and formats are checked in one place. Versions are kept packed in one of two layouts, which
 * packVersion and versionText convert between. validateConfig checks the finished configuration
 * for what one module cannot show alone, such as a serial used twice.
 */
#include "modsim/config.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace modsim {

namespace {

// Parses a whole unsigned number no larger than max and names key in the error. With the default
// base 0, stoul reads "0x" as hexadecimal and a leading 0 as octal, so "0x10" and "020" both give
// 16. A leading '-' is refused because stoul would wrap it to a large value. Trailing text is
// caught through used, and stoul's own exceptions end in the same error.
unsigned long number(const std::string& key, const std::string& text, unsigned long max,
                     int base = 0) {
    try {
        std::size_t used = 0;
        unsigned long v = std::stoul(text, &used, base);
        if (used == text.size() && v <= max && !text.empty() && text[0] != '-')
            return v;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("bad value '" + text + "' for " + key);
}

// Only 1/true/yes/on and 0/false/no/off are accepted; anything else, an empty value included, is
// an error.
bool flag(const std::string& key, const std::string& text) {
    if (text == "1" || text == "true" || text == "yes" || text == "on")
        return true;
    if (text == "0" || text == "false" || text == "no" || text == "off")
        return false;
    throw std::invalid_argument("bad value '" + text + "' for " + key + " (use 0 or 1)");
}

// getline yields no empty field after a final separator, so one is added: "a/b/" gives a, b and an
// empty part, which then fails its own parse. An empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    if (!text.empty() && text.back() == sep)
        parts.push_back("");
    return parts;
}

// Reads two hexadecimal digits per byte, so "0aFF" gives 0x0A, 0xFF; an odd length is refused
// before any pair is read.
std::vector<uint8_t> hexBytes(const std::string& key, const std::string& text) {
    if (text.size() % 2)
        throw std::invalid_argument("odd hex length for " + key);
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(number(key, text.substr(i, 2), 0xFF, 16)));
    return out;
}

// An optional 0x or 0X prefix is dropped before the length check, leaving at most eight hex
// digits: "0x0000002A" gives 42.
uint32_t hexSerial(const std::string& key, std::string text) {
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)
        text = text.substr(2);
    if (text.empty() || text.size() > 8)
        throw std::invalid_argument("bad serial '" + text + "'");
    return static_cast<uint32_t>(number(key, text, 0xFFFFFFFFul, 16));
}

// Sets one ModuleConfig field from its text, with each key's range checked by number. transport,
// port and path are accepted only for a top-level module, and i2c only for a sub-module; anywhere
// else they fall through to the unknown-key error.
void applyKey(ModuleConfig& m, const std::string& key, const std::string& value, bool sub) {
    if (key == "serial") {
        m.serial = hexSerial(key, value);
    } else if (key == "model") {
        m.model = static_cast<uint8_t>(number(key, value, 0xFF));
    } else if (key == "address") {
        m.address = static_cast<uint8_t>(number(key, value, 0xFF));
    } else if (key == "version") {
        m.version = parseVersion(value);
    } else if (key == "build") {
        m.build = static_cast<uint32_t>(number(key, value, 0xFFFFFFFFul));
    } else if (key == "name") {
        m.name = value;
    } else if (key == "features") {
        m.features = static_cast<uint32_t>(number(key, value, 0xFFFFFFFFul));
    } else if (key == "uei-data") {
        m.ueiData = flag(key, value);
    } else if (key == "without-options") {
        // Each listed option must be 0 to 63, and an empty value adds none.
        for (const std::string& o : split(value, '/'))
            m.withoutOptions.insert(static_cast<uint8_t>(number(key, o, 63)));
    } else if (key == "recovery") {
        m.recovery = flag(key, value);
    } else if (key == "ids") {
        // Exactly four words are needed, each read like a serial, so "1/2/3/0x4" gives the words
        // 1, 2, 3 and 4.
        auto words = split(value, '/');
        if (words.size() != 4)
            throw std::invalid_argument("ids needs four words W0/W1/W2/W3");
        for (int i = 0; i < 4; ++i)
            m.ids[i] = hexSerial(key, words[i]);
    } else if (key == "load-base") {
        m.loadBase = static_cast<uint32_t>(number(key, value, 0xFFFFFFFFul));
    } else if (key == "block-size") {
        m.blockSize = static_cast<uint16_t>(number(key, value, 0xFFFF));
    } else if (key == "flash-base") {
        m.flashBase = static_cast<uint32_t>(number(key, value, 0xFFFFFFFFul));
    } else if (key == "flash-size") {
        // The limit is 64 MiB (64 << 20 = 67108864 bytes).
        m.flashSize = static_cast<uint32_t>(number(key, value, 64u << 20));
    } else if (key == "load-drop") {
        m.loadDropMs = static_cast<int>(number(key, value, 600000));
    } else if (key == "reboot-ms") {
        m.rebootMs = static_cast<int>(number(key, value, 600000));
    } else if (key == "load-reply-quiet") {
        m.loadReplyQuietMs = static_cast<int>(number(key, value, 60000));
    } else if (key == "heartbeat") {
        m.heartbeatMs = static_cast<int>(number(key, value, 600000));
    } else if (key == "heartbeat-down") {
        m.heartbeatDown = flag(key, value);
    } else if (key == "stream-period") {
        m.streamPeriodMs = static_cast<int>(number(key, value, 600000));
        // stream-period cannot be 0, while stream-rate accepts 0.
        if (m.streamPeriodMs == 0)
            throw std::invalid_argument("stream-period must be above 0");
    } else if (key == "stream-rate") {
        m.streamRate = static_cast<int>(number(key, value, 100000));
    } else if (key == "stores") {
        m.stores = static_cast<uint8_t>(number(key, value, 16));
    } else if (key == "slots") {
        m.slots = static_cast<uint8_t>(number(key, value, 64));
    } else if (key == "slot-capacity") {
        m.slotCapacity = static_cast<uint16_t>(number(key, value, 0xFFFF));
    } else if (key == "factory") {
        // Each item is KIND:HEX with KIND 0 to 15, and a KIND given twice keeps its last bytes.
        for (const std::string& item : split(value, '/')) {
            auto colon = item.find(':');
            if (colon == std::string::npos)
                throw std::invalid_argument("factory needs KIND:HEX");
            m.factory[static_cast<uint8_t>(number(key, item.substr(0, colon), 15))] =
                hexBytes(key, item.substr(colon + 1));
        }
    } else if (key == "transport" && !sub) {
        if (value == "tcp")
            m.transport = TransportKind::Tcp;
        else if (value == "pty")
            m.transport = TransportKind::Pty;
        else if (value == "unix")
            m.transport = TransportKind::Unix;
        else if (value == "stdio")
            m.transport = TransportKind::Stdio;
        else if (value == "none")
            m.transport = TransportKind::None;
        else
            throw std::invalid_argument("transport is tcp, pty, unix, stdio or none");
    } else if (key == "port" && !sub) {
        m.port = static_cast<uint16_t>(number(key, value, 0xFFFF));
    } else if (key == "path" && !sub) {
        m.path = value;
    } else if (key == "i2c" && sub) {
        m.i2cAddress = static_cast<uint8_t>(number(key, value, 0xFE));
    } else {
        throw std::invalid_argument("unknown key '" + key + "'" + (sub ? " for a sub-module" : ""));
    }
}

// Turns a JSON scalar into the text applyKey parses. Booleans become "1" or "0" for flag, and
// integers become their decimal digits. Arrays, objects, null and floating-point numbers are
// refused.
std::string jsonText(const nlohmann::json& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_boolean())
        return v.get<bool>() ? "1" : "0";
    if (v.is_number_unsigned() || v.is_number_integer())
        return std::to_string(v.get<long long>());
    throw std::invalid_argument("value " + v.dump() + " must be a string, number or boolean");
}

// A sub-module is reached at its I2C address; unless told otherwise its
// module address is the same, and the other way round.
void settleSubAddresses(ModuleConfig& m) {
    // Sub-modules start with address 0 to mean "not given". address=4 alone sets i2c to 4, and
    // i2c=6 alone sets address to 6. With neither, both stay 0, and validateConfig refuses the
    // module.
    if (m.address == 0)
        m.address = m.i2cAddress;
    if (m.i2cAddress == 0)
        m.i2cAddress = m.address;
}

// Builds one module from a JSON object. without-options and ids may be arrays and factory may be
// an object; each is folded into the text form, so ids ["1","2","3","4"] becomes "1/2/3/4" and
// factory {"3":"AB"} becomes "3:AB". "submodules" is read only at the top level; inside a
// sub-module it reaches the last branch, where jsonText refuses its array.
ModuleConfig moduleFromJson(const nlohmann::json& j, bool sub) {
    if (!j.is_object())
        throw std::invalid_argument("a module must be a JSON object");
    ModuleConfig m;
    m.transport = sub ? TransportKind::None : TransportKind::Tcp;
    // Set to 0 before any key is applied, so settleSubAddresses can tell whether address was
    // given.
    if (sub)
        m.address = 0;
    for (const auto& [key, value] : j.items()) {
        if (key == "faults") {
            for (const auto& f : value)
                m.faults.push_back(parseFault(f.get<std::string>()));
        } else if (key == "submodules" && !sub) {
            for (const auto& s : value)
                m.subModules.push_back(moduleFromJson(s, true));
        } else if (key == "without-options" && value.is_array()) {
            for (const auto& o : value)
                applyKey(m, key, jsonText(o), sub);
        } else if (key == "factory" && value.is_object()) {
            for (const auto& [kind, hex] : value.items())
                applyKey(m, key, kind + ":" + jsonText(hex), sub);
        } else if (key == "ids" && value.is_array()) {
            std::string words;
            for (const auto& w : value)
                words += (words.empty() ? "" : "/") + jsonText(w);
            applyKey(m, key, words, sub);
        } else {
            applyKey(m, key, jsonText(value), sub);
        }
    }
    if (sub)
        settleSubAddresses(m);
    return m;
}

}  // namespace

uint32_t packVersion(unsigned major, unsigned minor, unsigned patch) {
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | (major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
    return (major & 0xF) << 28 | (minor & 0xF) << 24 | (patch & 0xFFFFFF);
}

// Reverses packVersion by testing the top byte for 0x2F: 0x2F020F00 gives "2.15.0" and 0x2E000005
// gives "2.14.5".
std::string versionText(uint32_t packed) {
    unsigned major, minor, patch;
    if ((packed >> 24) == 0x2F) {
        major = packed >> 16 & 0xFF;
        minor = packed >> 8 & 0xFF;
        patch = packed & 0xFF;
    } else {
        major = packed >> 28;
        minor = packed >> 24 & 0xF;
        patch = packed & 0xFFFFFF;
    }
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// MAJOR.MINOR.PATCH is packed. A single field is taken as the packed value itself and read with
// base 0, so "0x2F020F00" works. Two or four fields are refused.
uint32_t parseVersion(const std::string& text) {
    auto parts = split(text, '.');
    if (parts.size() == 3)
        return packVersion(static_cast<unsigned>(number("version", parts[0], 255)),
                           static_cast<unsigned>(number("version", parts[1], 255)),
                           static_cast<unsigned>(number("version", parts[2], 0xFFFFFF)));
    if (parts.size() == 1)
        return static_cast<uint32_t>(number("version", text, 0xFFFFFFFFul));
    throw std::invalid_argument("bad version '" + text + "' (use MAJOR.MINOR.PATCH)");
}

// An empty name falls back to the serial in eight upper-case hex digits: serial 0x2A gives "Module
// 0000002A".
std::string ModuleConfig::displayName() const {
    if (!name.empty())
        return name;
    char text[32];
    std::snprintf(text, sizeof text, "Module %08X", serial);
    return text;
}

// Splits on ',' and then on the first '=', so a value may contain '=' but not ','. An empty spec
// leaves every default in place.
ModuleConfig parseModuleSpec(const std::string& spec, bool subModule) {
    ModuleConfig m;
    m.transport = subModule ? TransportKind::None : TransportKind::Tcp;
    if (subModule)
        m.address = 0;
    if (!spec.empty()) {
        for (const std::string& item : split(spec, ',')) {
            auto eq = item.find('=');
            if (eq == std::string::npos)
                throw std::invalid_argument("'" + item + "' is not KEY=VALUE");
            applyKey(m, item.substr(0, eq), item.substr(eq + 1), subModule);
        }
    }
    if (subModule)
        settleSubAddresses(m);
    return m;
}

// Reads the five known top-level keys of a JSON file and refuses any other. JSON syntax and type
// errors, such as a listen that is not a string, are rethrown with the path in the message. Errors
// from applyKey and parseFault pass through unchanged.
SimConfig loadConfigFile(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::invalid_argument("cannot read config file " + path);
    nlohmann::json j;
    try {
        in >> j;
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument("config file " + path + ": " + e.what());
    }
    SimConfig config;
    try {
        for (const auto& [key, value] : j.items()) {
            if (key == "listen")
                config.listen = value.get<std::string>();
            else if (key == "discovery-if")
                config.discoveryIf = value.get<std::string>();
            else if (key == "state-file")
                config.stateFile = value.get<std::string>();
            else if (key == "flash-dir")
                config.flashDir = value.get<std::string>();
            else if (key == "modules")
                for (const auto& m : value)
                    config.modules.push_back(moduleFromJson(m, false));
            else
                throw std::invalid_argument("unknown key '" + key + "' in " + path);
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument("config file " + path + ": " + e.what());
    }
    return config;
}

// Checks what single values cannot. Every serial, of modules and sub-modules alike, is used once;
// every module address is even and not 0; a unix transport has a path. Sub-module i2c addresses
// must also be even and not 0, must differ from their router's address and must be unique under
// one router, though two routers may reuse one.
void validateConfig(const SimConfig& config) {
    std::set<uint32_t> serials;
    auto check = [&](const ModuleConfig& m) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", m.serial);
        if (!serials.insert(m.serial).second)
            throw std::invalid_argument(std::string("serial ") + text + " is used twice");
        if (m.address == 0 || (m.address & 1))
            throw std::invalid_argument(std::string("module ") + text +
                                        ": address must be even and not 0");
    };
    if (config.modules.empty())
        throw std::invalid_argument("no module defined");
    for (const ModuleConfig& m : config.modules) {
        check(m);
        if (m.transport == TransportKind::Unix && m.path.empty())
            throw std::invalid_argument("a unix transport needs path=");
        std::set<uint8_t> i2c;
        for (const ModuleConfig& s : m.subModules) {
            check(s);
            if (s.i2cAddress == 0 || (s.i2cAddress & 1) || s.i2cAddress == m.address)
                throw std::invalid_argument(
                    "sub-module i2c address must be even, not 0 and not "
                    "the router's own address");
            if (!i2c.insert(s.i2cAddress).second)
                throw std::invalid_argument("two sub-modules share one i2c address");
        }
    }
}

}  // namespace modsim
