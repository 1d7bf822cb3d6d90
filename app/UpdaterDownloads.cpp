// The build catalogue: the server's and the store's build lists, the feature
// token, and downloads of builds into the store.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "app/Log.h"
#include "app/TerminalText.h"
#include "app/Updater.h"
#include "app/UpdaterLocks.h"
#include "app/UpdaterTrust.h"
#include "app/server/Base64.h"
#include "app/server/UpdateServerRequest.h"
#include "app/store/BirdFile.h"
#include "app/store/BuildPath.h"
#include "app/store/LocalTime.h"

namespace {

// Label for the spinner while the build downloads; Download_Firmware redraws it once per
// kSpinnerPeriod while it waits on the download thread.
constexpr const char kSpinnerLabel[] = "Downloading";
constexpr std::chrono::milliseconds kSpinnerPeriod(100);

// `text` as an unsigned decimal number: optional blanks, then digits; what
// follows the digits is ignored ("12x" is 12). False when there are no digits
// or the number does not fit in 32 bits.
bool _to_unsigned(const std::string& text, unsigned& value) {
    // For "  42abc" the blanks are skipped, strtoull reads 42 and stops at 'a', and the result is
    // true with 42.
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    // Requiring a digit here keeps out signs, which strtoull would accept ("-1" would wrap to a
    // huge value), and gives false for empty or blank text.
    if (*p < '0' || *p > '9') {
        return false;
    }
    // errno is cleared first so an ERANGE left by an earlier call is not read as this one's
    // overflow.
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = strtoull(p, &end, 10);
    // The UINT_MAX test catches values that fit in unsigned long long but not in 32 bits, such as
    // "4294967296".
    if (errno == ERANGE || number > UINT_MAX) {
        return false;
    }
    value = static_cast<unsigned>(number);
    return true;
}

// Whether decoded bytes are a BIRD file the updater can load: the header
// check of BirdFile::VerifyFile and a full load of the blocks into `file`.
bool _is_loadable_bird(const unsigned char* bytes, size_t length, BirdFile& file) {
    // The length test comes first, so the signature compare and the reads of bytes 4 and 5 never
    // go past a short buffer; both of those bytes must be non-zero.
    if (length < 6 || memcmp(bytes, BIRD_FILE_SIGNATURE, 4) != 0 || bytes[4] == 0 ||
        bytes[5] == 0) {
        Log::log(DEBUG_Updater, "Downloaded file has no BIRD header (%zu bytes).\n", length);
        return false;
    }
    // On success `file` holds the loaded data, which Download_Firmware then hands to the signature
    // policy.
    if (!file.LoadData(bytes, length)) {
        Log::log(DEBUG_Updater, "Downloaded BIRD file does not load (%zu bytes).\n", length);
        return false;
    }
    return true;
}

// Why the store could not take a file, in the user's words.
std::string _store_failure(int error) {
    // `error` is the errno captured from the failed write or unlink; 0 means the write failed
    // without one, and that case gets a plain sentence instead of strerror(0).
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return std::string("the disk is full (") + strerror(error) + ")";
        case EROFS:
            return std::string("the store is read-only (") + strerror(error) + ")";
        case 0:
            return "the file could not be written";
        default:
            return strerror(error);
    }
}

// After a failed server request: why, when the server client knows.
void _server_cause(UpdaterDisplayInterface& display) {
    // LastFailure is read right after the failed request. An empty text adds no line, and a
    // non-empty one goes through EscapeControl like the other server text shown.
    const std::string why = UpdateServerRequest::LastFailure();
    if (!why.empty()) {
        display.message(UpdaterDisplayInterface::Error, "Cause: %s", EscapeControl(why).c_str());
    }
}

}  // namespace

// Asks the server for the device's build list and reports whether any key, read as a number,
// equals `build`. A key that does not parse counts as 0, so it can only match a build of 0. The
// result is also false when the list cannot be fetched.
bool _valid_build(unsigned serialNumber, unsigned build, const char* serverUrl) {
    std::map<std::string, std::string> builds;
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl)) {
        return false;
    }
    for (const auto& entry : builds) {
        unsigned number = 0;
        if (!_to_unsigned(entry.first, number)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            number = 0;
        }
        if (number == build) {
            return true;
        }
    }
    return false;
}

// Returns the stored build number, or 0 after each failure and its message. The steps run in a
// fixed order: check the inputs, open the store, take the module's lock, reach the server, find or
// create the device's record, learn the build, download it, check it, then write the signature,
// the file and the record.
unsigned Updater::Download_Firmware(unsigned serialNumber, std::string build, bool override,
                                    bool noCal) {
    const auto Info = UpdaterDisplayInterface::Info;
    const auto Error = UpdaterDisplayInterface::Error;

    unsigned buildNumber = 0;
    // "abc" is refused here, while an empty text skips the parse and leaves 0 for the latest
    // build.
    if (!build.empty() && !_to_unsigned(build, buildNumber)) {
        display.message(Error, "Build number '%s' must be an number", EscapeControl(build).c_str());
        return 0;
    }
    if (serialNumber == 0) {
        display.message(Error, "Serial Number must be non-zero");
        return 0;
    }
    // The server's latest, as opposed to a build the caller named.
    const bool latestAsked = buildNumber == 0;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storePath, "Download_Firmware");
    if (!store) {
        return 0;
    }
    FirmwarePolicy policy(display, storePath, allowUnsigned);
    StoreLock lock;
    // `lock` stays in scope until the function returns, so it is held through the download and the
    // writes.
    if (!_lock_module(display, lock, storePath, serialNumber)) {
        return 0;
    }
    if (!UpdateServerRequest::ping(serverUrl.c_str())) {
        display.message(Error, "Server request failed for %s", EscapeControl(serverUrl).c_str());
        _server_cause(display);
        return 0;
    }
    UpdaterStoreItem entry;
    try {
        // A device with no record yet gets one; any exception from the lookup or the creation is
        // reported as the directory failure.
        if (!store->FindDevice(serialNumber, &entry)) {
            Log::log(DEBUG_APP, "Could not find device in our update history.\n");
            entry = store->AddDevice(serialNumber);
        }
    } catch (const std::exception&) {
        display.message(Error, "Could not create directory for storing BIRD file");
        return 0;
    }

    std::string latest;
    std::string firmware;
    // QueryBuild fills both the latest build text and the firmware name; the download request
    // needs the firmware name even when the caller named a build.
    if (!UpdateServerRequest::QueryBuild(serialNumber, latest, firmware, serverUrl.c_str())) {
        display.message(Error, "No build information for device");
        _server_cause(display);
        return 0;
    }
    // This runs only when the caller named no build. A latest text that does not parse leaves 0,
    // and the download still goes on for "0".
    if (buildNumber == 0 && !_to_unsigned(latest, buildNumber)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
        buildNumber = 0;
    }

    display.message(Info, "Retrieving build %u", buildNumber);
    // With override, a build the server does not list is still requested; without it, _valid_build
    // costs one more server round trip.
    if (override) {
        display.message(Info, "Override specified, skipping validation of build %u", buildNumber);
    } else {
        display.message(Info, "Validating build %u with server", buildNumber);
        if (!_valid_build(serialNumber, buildNumber, serverUrl.c_str())) {
            display.message(Error, "No valid build %u", buildNumber);
            return 0;
        }
        display.message(Info, "Build %u is valid", buildNumber);
    }

    // The request runs on its own thread with copies of its inputs; this
    // thread only turns the spinner. Everything the thread touches outlives
    // it: it is joined below on every path.
    const std::string buildText = std::to_string(buildNumber);
    const std::string url = serverUrl;
    const unsigned serialCopy = serialNumber;
    const bool noCalCopy = noCal;
    std::string data;
    std::promise<bool> promise;
    std::future<bool> future = promise.get_future();
    std::thread worker;
    try {
        // Everything thrown inside the thread becomes false, so the promise always gets a value
        // and the wait below ends; an exception escaping a std::thread would call std::terminate.
        worker = std::thread([&promise, &data, &firmware, &buildText, &url, serialCopy, noCalCopy] {
            bool fetched = false;
            try {
                fetched = UpdateServerRequest::GetBuild(
                    serialCopy, firmware.c_str(), buildText.c_str(), data, url.c_str(), noCalCopy);
            } catch (...) {
                fetched = false;
            }
            promise.set_value(fetched);
        });
    } catch (const std::system_error& e) {
        Log::log(DEBUG_Updater, "Could not start the download thread: %s\n", e.what());
        // If the thread cannot start, the promise is set here, so the wait loop sees a ready
        // future at once; `worker` stays empty and is not joined.
        promise.set_value(false);
    }

    display.update_spinner(true, kSpinnerLabel);
    // wait_for returns as soon as the value is set, so the spinner is redrawn at most every 100 ms
    // and the wait ends without a full extra period.
    while (future.wait_for(kSpinnerPeriod) != std::future_status::ready) {
        display.update_spinner(true, kSpinnerLabel);
    }
    display.update_spinner(false, kSpinnerLabel);

    // get is called only once, since a future cannot be read twice.
    const bool fetched = future.get();
    if (!fetched) {
        display.message(Error, "Download failed");
        _server_cause(display);
    }
    // The value is already set, so join waits only for the thread to leave the lambda, before
    // `data` is read.
    if (worker.joinable()) {
        worker.join();
    }
    if (!fetched) {
        data.clear();  // a failed request leaves nothing worth looking at
    }
    // Empty data covers both a failed request and a request that succeeded with no file; the
    // second case gets its own cause line.
    if (data.empty()) {
        display.message(Error, "Failed to retrieve a valid BIRD file");
        if (fetched) {
            display.message(Error, "Cause: the server answered \"ok\" without a file");
        }
        return 0;
    }

    // Only a file that decodes and loads is stored: anything else written as
    // <build>.bird would be taken for a firmware image later.
    const std::string fileName = buildText + ".bird";
    size_t length = 0;
    // The decoded buffer is released with free on each exit below, so any new early return must
    // free it too.
    unsigned char* bytes = base64_decode(data.data(), data.size(), &length);
    BirdFile loaded;
    if (bytes == nullptr || !_is_loadable_bird(bytes, length, loaded)) {
        if (bytes == nullptr) {
            Log::log(DEBUG_Updater, "Downloaded build %u does not decode (%zu characters).\n",
                     buildNumber, data.size());
        }
        // `decoded` is taken before the free, so the cause can still tell bad Base64 from a file
        // that does not load.
        const bool decoded = bytes != nullptr;
        free(bytes);
        display.message(Error, "Failed to retrieve a valid BIRD file");
        display.message(Error, "Cause: %s",
                        decoded ? "the server's file is not a BIRD file that loads"
                                : "the server's file does not decode (bad Base64)");
        return 0;
    }

    // With a trusted key installed, nothing is stored that it did not sign
    // (or that --allow-unsigned did not let through), and a latest build
    // lower than one the module ran signed is refused.
    const std::string signatureName = fileName + ".minisig";
    std::string signatureText;
    // A missing signature is not an error here: it leaves the text empty, and policy.Accept
    // decides whether an unsigned file may pass.
    if (policy.Active() && !UpdateServerRequest::GetBuildSignature(
                               serialNumber, buildNumber, signatureText, serverUrl.c_str())) {
        Log::log(DEBUG_Updater, "The server has no signature for build %u.\n", buildNumber);
        signatureText.clear();
    }
    // The rollback check runs only for a latest-build request under an active policy; a build the
    // caller named is not checked against the module's history.
    if (!policy.Accept(loaded, bytes, length, signatureText, signatureName, "build " + buildText,
                       buildNumber) ||
        (latestAsked && policy.Active() &&
         !_rollback_allowed(display, entry.settings, serialNumber, buildNumber))) {
        free(bytes);
        return 0;
    }

    const std::string timeText = LocalTimeText();
    // writeError carries the errno of the failing step into _store_failure, and `written` keeps
    // the aErr that stopped the writes.
    int writeError = 0;
    aErr written = aErrNone;
    if (policy.Active()) {
        // The signature goes first: a file and a signature that do not
        // belong together are refused when used, never trusted.
        const std::string signaturePath =
            BuildPath(entry.path.c_str(), entry.name.c_str(), signatureName.c_str());
        // Without a signature, an old .minisig of the same build number is removed so it cannot
        // sit beside the new file; a missing one (ENOENT) is not an error.
        if (signatureText.empty()) {
            if (unlink(signaturePath.c_str()) != 0 && errno != ENOENT) {
                writeError = errno;
                written = aErrIO;
            }
        } else {
            written = entry.WriteFile(signatureName.c_str(),
                                      reinterpret_cast<const unsigned char*>(signatureText.data()),
                                      signatureText.size(), &writeError);
        }
    }
    // The BIRD file is written only when the signature step succeeded.
    if (written == aErrNone) {
        written = entry.WriteFile(fileName.c_str(), bytes, length, &writeError);
    }
    free(bytes);
    if (written != aErrNone) {
        // The record keeps naming what is really in the store.
        display.message(Error, "Failed to write file with %d", static_cast<int>(written));
        display.message(Error, "Could not store build %u for module [%08X]: %s", buildNumber,
                        serialNumber, _store_failure(writeError).c_str());
        return 0;
    }

    // The record changes only after the file is in the store, with the date taken before writing.
    // A failed Save is only logged, and the build number is still returned.
    entry.settings.Add("LATEST_DOWNLOAD", fileName);
    entry.settings.Add("LAST_DOWNLOAD_DATE", timeText);
    if (!entry.settings.Save()) {
        Log::log(DEBUG_Updater, "Could not save the record %s.\n",
                 entry.settings.Filename().c_str());
    }
    return buildNumber;
}

// Looks up the serial number and recovery build for a fingerprint, then runs the serial-number
// download with noCal false. A build text that does not parse, empty included, becomes 0 and is
// replaced by the recovery build; if that is 0 too, "0" is passed on and the other overload treats
// it as a request for the latest build.
unsigned Updater::Download_Firmware(Fingerprint fingerprint, std::string build, bool override) {
    unsigned buildNumber = 0;
    if (!_to_unsigned(build, buildNumber)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", build.c_str());
        buildNumber = 0;
    }
    // The fingerprint's four words are copied into a plain array for GetRecoveryInfo.
    const unsigned words[4] = {fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                               fingerprint.words[3]};
    unsigned serialNumber = 0;
    unsigned recoveryBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(words, &serialNumber, &recoveryBuild,
                                              serverUrl.c_str())) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to retrieve recovery information from Vexmoran update server");
        return 0;
    }
    if (buildNumber == 0) {
        buildNumber = recoveryBuild;
    }
    return Download_Firmware(serialNumber, std::to_string(buildNumber), override, false);
}

// Returns an empty map when the server does not answer the ping; when the list request fails, the
// map is still returned after the error message.
std::map<std::string, std::string> Updater::Get_BuildList(unsigned serialNumber) {
    std::map<std::string, std::string> builds;
    if (!UpdateServerRequest::ping(serverUrl.c_str())) {
        display.message(UpdaterDisplayInterface::Error, "Server request failed for %s",
                        EscapeControl(serverUrl).c_str());
        _server_cause(display);
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl.c_str())) {
        display.message(UpdaterDisplayInterface::Error, "Failed to retrieve builds for %08X",
                        serialNumber);
    }
    return builds;
}

// Returns an empty token when the server does not answer; after a failed GetDeviceJWT the token is
// returned as that call left it.
std::string Updater::Get_JWT(unsigned serialNumber) {
    std::string token;
    if (!UpdateServerRequest::ping(serverUrl.c_str())) {
        display.message(UpdaterDisplayInterface::Error, "Server request failed for %s",
                        EscapeControl(serverUrl).c_str());
        _server_cause(display);
        return token;
    }
    if (!UpdateServerRequest::GetDeviceJWT(serialNumber, token, serverUrl.c_str())) {
        display.message(UpdaterDisplayInterface::Error, "Failed to retrieve jwt for %08X",
                        serialNumber);
    }
    return token;
}

// Lists the builds stored for the device, keyed by file name without ".bird". Each key carries the
// version read from its file, or an empty text where none can be read.
std::map<std::string, std::string> Updater::Get_BuildListLocal(unsigned serialNumber) {
    std::map<std::string, std::string> builds;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storePath, "Get_BuildListLocal");
    if (!store) {
        return builds;
    }
    std::vector<UpdaterStoreItem> items;
    try {
        // A listing that throws is logged, and whatever `items` holds is still listed.
        store->FindLocalBuilds(serialNumber, items);
    } catch (const std::exception& e) {
        Log::log(DEBUG_Updater, "Could not list the builds of %08X: %s\n", serialNumber, e.what());
    }
    for (const UpdaterStoreItem& item : items) {
        // "1234.bird" gives the key "1234"; for a name without ".bird", find returns npos and the
        // whole name becomes the key.
        const std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        // Items that are not valid or that fail VerifyFile are still listed, with an empty
        // version.
        if (item.IsValid()) {
            const std::string path = item.path + "/" + item.name;
            if (BirdFile::VerifyFile(path.c_str())) {
                try {
                    const BirdFile file(path.c_str());
                    version = file.GetVersion();
                    if (!version.empty()) {
                        Log::log(DEBUG_Updater, "Found VERSION %s in birdfile: %s\n",
                                 version.c_str(), path.c_str());
                    }
                } catch (const std::exception&) {
                    Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n",
                             path.c_str());
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        // emplace does not overwrite, so when two items give the same key, the first one's version
        // is kept.
        builds.emplace(key, version);
    }
    return builds;
}
