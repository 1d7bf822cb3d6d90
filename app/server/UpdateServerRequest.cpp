/*
 * Builds the update server's queries, sends each through HTTPRequest::GET and turns the answer's
 * lines into the outputs of the public operations. Every operation goes through _request, which
 * clears and then records the shared last-failure text, demands status 200 and an "ok" first line,
 * and hands back the body split into non-empty lines. The operations then read fixed line
 * positions after the "ok" line. Query values are fixed text, serial numbers as eight hex digits,
 * or percent-encoded by _encode_value, since BuildURL adds them unchanged. SortBuildsByVersion and
 * SplitQuillarexVersion work on a build list without touching the network.
 */
#include "app/server/UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "app/Log.h"
#include "app/server/Base64.h"
#include "app/server/HTTPRequest.h"

#ifndef QX_UPDATE_SERVER_HOST
#error "QX_UPDATE_SERVER_HOST must be defined by the build"
#endif

// The preprocessor joins the adjacent string literals, so the URL is fixed when the program is
// built.
const char* const UpdateServerRequest::default_url = "http://" QX_UPDATE_SERVER_HOST "/cgi/u";

namespace {

using Version = std::array<uint8_t, 3>;

// Accepts only a non-empty run of ASCII digits, with no sign or space, so "1..3", split into "1",
// "" and "3", is refused at its middle part.
bool _is_decimal(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Splits "major.minor.patch" into its three parts; false (with a log line) for
// anything else.
bool _parse_version(const std::string& text, Version& version) {
    // An empty result means the text did not have exactly three parts, which also guards the
    // indexing of parts[0] to parts[2] below.
    const std::vector<std::string> parts = UpdateServerRequest::SplitQuillarexVersion(text);
    try {
        if (parts.empty()) {
            throw std::invalid_argument("version [" + text + "] does not have three parts");
        }
        for (size_t i = 0; i < 3; ++i) {
            if (!_is_decimal(parts[i])) {
                throw std::invalid_argument("version part [" + parts[i] + "] is not a number");
            }
            // std::stoi can still throw std::out_of_range for digit runs too long for an int; the
            // catch below turns that into a false result like any other malformed part.
            version[i] = static_cast<uint8_t>(std::stoi(parts[i]));
        }
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                 e.what());
        return false;
    }
    return true;
}

// Eight upper-case hex digits, zero-padded: 0x1A2B becomes "00001A2B"; the 16-byte buffer has room
// for all eight digits of a 32-bit value and the terminator.
std::string _serial_text(unsigned serial) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

// A query value with every character outside the unreserved set of URLs
// (letters, digits, "-", ".", "_", "~") written as "%XX".
std::string _encode_value(const char* value) {
    // Example: "a b/1" becomes "a%20b%2F1"; a null value encodes as empty text.
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char* p = value != nullptr ? value : ""; *p != '\0'; ++p) {
        // Each byte is taken unsigned so that bytes above 0x7F index kHex with their two 4-bit
        // halves rather than with a negative value.
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return encoded;
}

// The body's lines, split at line feeds; empty lines vanish.
std::vector<std::string> _split_lines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The condition lets the text after the last line feed form a line; once end is body.size(),
    // start becomes size + 1 and the loop ends. Example: "ok\n\nx" gives "ok" and "x". A carriage
    // return before a line feed stays on its line.
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) {
            end = body.size();
        }
        if (end > start) {
            lines.push_back(body.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

// Shared by every thread that sends requests; each failing _request overwrites it, so LastFailure
// reports whichever failure was written last.
std::mutex lastFailureMutex;
std::string lastFailure;

void _note_failure(const std::string& why) {
    std::lock_guard<std::mutex> guard(lastFailureMutex);
    lastFailure = why;
}

// Performs one query and checks its answer. On success `lines` holds the
// body's lines, the "ok" line first.
bool _request(const char* name, const char* url, std::map<std::string, std::string>& parameters,
              std::vector<std::string>& lines) {
    const bool isPing = strcmp(name, "ping") == 0;
    // Cleared first, so a request that succeeds leaves LastFailure empty and a failure always
    // replaces older text.
    _note_failure("");
    try {
        HTTPResponse response =
            HTTPRequest::GET(url != nullptr ? url : UpdateServerRequest::default_url, parameters);
        if (response.get_status() != 200) {
            if (isPing) {
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n",
                         static_cast<int>(response.get_status()), response.get_response());
            } else {
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name,
                         static_cast<int>(response.get_status()), response.get_response());
            }
            // Statuses 300 to 399 get their own text because no redirect is followed, so the
            // status is all there is to report.
            const int status = static_cast<int>(response.get_status());
            _note_failure(status >= 300 && status < 400
                              ? "the server redirected the request elsewhere (status " +
                                    std::to_string(status) + "), which is not followed"
                              : "the server answered with status " + std::to_string(status));
            return false;
        }
        lines = _split_lines(response.body());
        // compare(0, 2, "ok") accepts any first line starting with "ok", such as "ok 3"; a
        // one-character line such as "o" compares unequal and fails.
        if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                     response.get_request());
            // The server's first line is cut to 80 characters, which keeps the message short when
            // the body is long.
            _note_failure(lines.empty() ? std::string("the server's answer was empty")
                                        : "the server answered \"" + lines[0].substr(0, 80) +
                                              "\" instead of \"ok\"");
            return false;
        }
    } catch (const HTTPTransferError& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        // cause() holds the reason in the user's words, chosen from the curl error code.
        _note_failure(e.cause());
        return false;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        // Other exceptions, such as the one thrown when no curl handle can be created, have only
        // what() to offer.
        _note_failure(e.what());
        return false;
    }
    return true;
}

// The text of `line` up to the first of `stops`.
std::string _up_to(const std::string& line, const char* stops) {
    return line.substr(0, line.find_first_of(stops));
}

// Keeps the parsed version next to its build, so the sort compares numbers rather than version
// text.
struct Entry {
    std::pair<std::string, std::string> build;
    Version version;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
    // std::array compares element by element, so the major number decides first: 1.10.0 sorts
    // before 1.9.3, which a text comparison would reverse.
    std::vector<Entry> wellFormed;
    std::vector<std::pair<std::string, std::string>> malformed;
    for (const auto& build : builds) {  // key order
        Entry entry{build, {}};
        if (_parse_version(build.second, entry.version)) {
            wellFormed.push_back(entry);
        } else {
            malformed.push_back(build);
        }
    }
    // Stable, so equal versions stay in key order.
    std::stable_sort(wellFormed.begin(), wellFormed.end(),
                     [](const Entry& a, const Entry& b) { return a.version > b.version; });
    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(builds.size());
    for (const Entry& entry : wellFormed) {
        sorted.push_back(entry.build);
    }
    sorted.insert(sorted.end(), malformed.begin(), malformed.end());
    return sorted;
}

std::vector<std::string> UpdateServerRequest::SplitQuillarexVersion(std::string version) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        parts.push_back(
            version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() != 3) {
        parts.clear();
    }
    return parts;
}

bool UpdateServerRequest::ping(const char* url) {
    // Only the "ok" line matters for a ping; the rest of the body is not read.
    std::map<std::string, std::string> parameters{{"op", "hi"}, {"rv", "2"}};
    std::vector<std::string> lines;
    return _request("ping", url, parameters, lines);
}

bool UpdateServerRequest::QueryBuild(unsigned serial, std::string& build, std::string& firmware,
                                     const char* url) {
    std::map<std::string, std::string> parameters{{"op", "qu"}, {"sn", _serial_text(serial)}};
    std::vector<std::string> lines;
    if (!_request("QueryBuild", url, parameters, lines)) {
        return false;
    }
    if (lines.size() > 1) {
        build = lines[1];
    }
    if (lines.size() > 2) {
        // _up_to drops the carriage return that CR LF line endings leave behind, since
        // _split_lines cuts only at line feeds.
        firmware = _up_to(lines[2], "\r\n");
    }
    return true;
}

bool UpdateServerRequest::GetBuild(unsigned serial, const char* firmware, const char* build,
                                   std::string& data, const char* url, bool noCal) {
    // Values are percent-encoded here because BuildURL inserts them as they are; the map orders
    // its keys, so the query reads bld, fw, no_cal, op, sn.
    std::map<std::string, std::string> parameters{{"bld", _encode_value(build)},
                                                  {"fw", _encode_value(firmware)},
                                                  {"no_cal", noCal ? "true" : "false"},
                                                  {"op", "bird"},
                                                  {"sn", _serial_text(serial)}};
    std::vector<std::string> lines;
    if (!_request("GetBuild", url, parameters, lines)) {
        return false;
    }
    data.clear();
    if (lines.size() > 1) {
        data = lines[1];
    }
    return true;
}

bool UpdateServerRequest::GetBuildSignature(unsigned serial, unsigned build, std::string& signature,
                                            const char* url) {
    signature.clear();
    std::map<std::string, std::string> parameters{
        {"bld", std::to_string(build)}, {"op", "sig"}, {"sn", _serial_text(serial)}};
    std::vector<std::string> lines;
    if (!_request("GetBuildSignature", url, parameters, lines) || lines.size() < 2) {
        return false;
    }
    // A signature file is a few hundred bytes; anything far larger is not one.
    constexpr size_t kMaxSignatureText = 16 * 1024;
    // The size is checked before decoding, so an oversized line is refused without allocating its
    // decoded form.
    if (lines[1].size() > kMaxSignatureText) {
        return false;
    }
    size_t length = 0;
    // The decoded buffer is released with free below; the bytes may contain zeros, so assign takes
    // the explicit length rather than reading them as a C string.
    unsigned char* bytes = base64_decode(lines[1].data(), lines[1].size(), &length);
    if (bytes == nullptr) {
        return false;
    }
    signature.assign(reinterpret_cast<const char*>(bytes), length);
    free(bytes);
    return true;
}

bool UpdateServerRequest::GetBuildList(unsigned serial, std::map<std::string, std::string>& builds,
                                       const char* url) {
    builds.clear();
    std::map<std::string, std::string> parameters{{"op", "builds"}, {"sn", _serial_text(serial)}};
    std::vector<std::string> lines;
    if (!_request("GetBuildList", url, parameters, lines)) {
        return false;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        // Lines under three characters cannot hold a key, a semicolon and a value, and are
        // skipped.
        if (lines[i].size() < 3) {
            continue;
        }
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", lines[i].c_str());
        // strtok_r writes terminators into its input, so it works on a copy of the line; ";", CR
        // and LF all end a field, which also drops a trailing carriage return from the version.
        std::string entry = lines[i];
        char* position = nullptr;
        const char* key = strtok_r(&entry[0], ";\r\n", &position);
        if (key == nullptr) {
            continue;
        }
        const char* value = strtok_r(nullptr, ";\r\n", &position);
        // A line with no value still enters the map with empty version text, which
        // SortBuildsByVersion places among the malformed.
        const std::string version = value != nullptr ? value : "";
        builds.emplace(key, version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", key, version.c_str());
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const unsigned* fingerprint, unsigned* serial,
                                          unsigned* build, const char* url) {
    if (fingerprint == nullptr) {
        return false;
    }
    // The four words go into one value separated by "%20", already-encoded spaces, because
    // BuildURL encodes nothing: 4 × 8 digits plus three 3-character separators make 41 characters,
    // well inside the 64-byte buffer.
    char words[64];
    snprintf(words, sizeof(words), "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
             fingerprint[2], fingerprint[3]);
    std::map<std::string, std::string> parameters{{"brief", "true"}, {"fp", words}, {"op", "fix"}};
    std::vector<std::string> lines;
    if (!_request("GetRecoveryInfo", url, parameters, lines)) {
        return false;
    }
    // Base-16 strtoul reads the leading hex digits; a line that starts with no digit gives 0
    // rather than a failure.
    if (lines.size() > 1 && serial != nullptr) {
        *serial = static_cast<unsigned>(strtoul(lines[1].c_str(), nullptr, 16));
    }
    if (lines.size() > 2 && build != nullptr) {
        *build = static_cast<unsigned>(strtoul(lines[2].c_str(), nullptr, 0));
    }
    // lines[0] is the "ok" line that _request guarantees, so it is read without a size check.
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", lines[0].c_str(),
             lines.size() > 1 ? lines[1].c_str() : "", lines.size() > 2 ? lines[2].c_str() : "");
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(unsigned serial, std::string& token, const char* url) {
    std::map<std::string, std::string> parameters{
        {"json", "false"}, {"op", "ent_jwt"}, {"sn", _serial_text(serial)}};
    std::vector<std::string> lines;
    if (!_request("GetDeviceJWT", url, parameters, lines)) {
        return false;
    }
    // Fewer than three characters cannot hold two dots and three non-empty parts.
    if (lines.size() < 2 || lines[1].size() < 3) {
        return false;
    }
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", lines[1].c_str());
    std::string entry = lines[1];
    char* position = nullptr;
    // Header and payload end at the first two dots; the signature takes the rest of the line up to
    // CR or LF, so further dots stay in it. Each strtok_r runs only when the previous one found a
    // part, so a non-null signature means header and payload are non-null too, which the strlen
    // calls rely on.
    const char* header = strtok_r(&entry[0], ".", &position);
    const char* payload = header != nullptr ? strtok_r(nullptr, ".", &position) : nullptr;
    const char* signature = payload != nullptr ? strtok_r(nullptr, "\r\n", &position) : nullptr;
    if (signature == nullptr || strlen(header) < 2 || strlen(payload) < 2 ||
        strlen(signature) < 2) {
        return false;
    }
    // The token is rebuilt from its parts, dropping a trailing carriage return and any dots
    // strtok_r skipped before the header or between header and payload.
    token = std::string(header) + "." + payload + "." + signature;
    return true;
}

bool ping_wrap(const char* url) {
    return UpdateServerRequest::ping(url);
}

std::string UpdateServerRequest::LastFailure() {
    // Returns a copy taken under the lock, since another thread's _request may overwrite the text
    // at any time.
    std::lock_guard<std::mutex> guard(lastFailureMutex);
    return lastFailure;
}
