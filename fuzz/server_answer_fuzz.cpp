// Fuzz target: the update server's answers. The HTTP transfer is replaced by
// the fuzzer's input (first byte: the HTTP status, 200 when even; the rest:
// the body), and every query parses that answer.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "app/server/HTTPRequest.h"
#include "app/server/UpdateServerRequest.h"

namespace {
// The fuzzer's input stands in for the server: BuildURL hands the URL back untouched and GET
// builds every response from these globals, which LLVMFuzzerTestOneInput sets before running each
// UpdateServerRequest query. The globals must be set before any query, since GET reads them on
// each call, so every request in one run sees the same status and body.
const uint8_t* gBody = nullptr;
size_t gLength = 0;
int gStatus = 200;
}  // namespace

// The parameters are ignored, so the URL reaches GET with no query string added.
std::string HTTPRequest::BuildURL(const char* url, const std::map<std::string, std::string>&) {
    return url;
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>&) {
    HTTPResponse response(url);
    response.set_status(gStatus);
    response.process(reinterpret_cast<const char*>(gBody), gLength);
    return response;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Only the lowest bit counts: a first byte of 0x02 gives 200 and 0x03 gives 404.
    gStatus = (input[0] & 1) == 0 ? 200 : 404;
    gBody = input + 1;
    gLength = size - 1;
    const char* url = "http://127.0.0.1:1/cgi/u";

    UpdateServerRequest::ping(url);
    std::string build = "b", firmware = "f", data, token;
    UpdateServerRequest::QueryBuild(0x40F5849A, build, firmware, url);
    UpdateServerRequest::GetBuild(0x40F5849A, firmware.c_str(), build.c_str(), data, url, false);
    std::string signature;
    UpdateServerRequest::GetBuildSignature(0x40F5849A, 4800, signature, url);
    std::map<std::string, std::string> builds;
    if (UpdateServerRequest::GetBuildList(0x40F5849A, builds, url)) {
        const auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
        // Sorting must neither drop nor add any build.
        if (sorted.size() != builds.size()) {
            abort();
        }
        for (const auto& entry : sorted) {
            UpdateServerRequest::SplitQuillarexVersion(entry.second);
        }
    }
    const unsigned fingerprint[4] = {1, 2, 3, 4};
    unsigned serial = 0, number = 0;
    UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &number, url);
    UpdateServerRequest::GetDeviceJWT(0x40F5849A, token, url);
    return 0;
}
