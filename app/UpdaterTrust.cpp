/*
 * Decides whether a firmware image may go to a module. FirmwarePolicy loads the trusted keys from
 * the store's keys directory when constructed. It then checks an image's bytes against its
 * detached signature text, model and build, and optionally against a build the caller expects.
 * AcceptFile reads the file and its .minisig neighbour once and hands on an image loaded from
 * exactly those bytes. Each module record can also note the highest build it ran from a signed
 * image: _rollback_allowed compares against that note and _note_signed_build raises it.
 */
#include "app/UpdaterTrust.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/Log.h"
#include "app/TerminalText.h"

namespace {

constexpr auto Error = UpdaterDisplayInterface::Error;

// A signature file is a few hundred bytes.
constexpr size_t kMaxSignatureFile = 64 * 1024;

// Reads a whole file of at most `limit` bytes. False, with errno telling why,
// when it cannot be opened or read (EIO) or is larger (EFBIG).
bool _read_file(const std::string& path, size_t limit, std::vector<uint8_t>& bytes) {
    bytes.clear();
    FILE* file = std::fopen(path.c_str(), "rb");
    // A failed fopen leaves errno as fopen set it, such as ENOENT for a missing file, which
    // AcceptFile relies on.
    if (file == nullptr) {
        return false;
    }
    uint8_t buffer[65536];
    bool ok = true;
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof(buffer), file);
        if (got == 0) {
            ok = std::ferror(file) == 0;
            if (!ok) {
                errno = EIO;
            }
            break;
        }
        // The limit is checked before appending. With a limit of 65536, a 65536-byte file passes,
        // and a 65537-byte file fails on its second read. The bytes read so far stay in bytes.
        if (bytes.size() + got > limit) {
            ok = false;
            errno = EFBIG;
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    std::fclose(file);
    return ok;
}

std::string _base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a/b/c.minisig" gives "c.minisig"; a path without a slash is returned whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char kHighestSignedBuildKey[] = "HIGHEST_SIGNED_BUILD";

FirmwarePolicy::FirmwarePolicy(UpdaterDisplayInterface& display, const std::string& storePath,
                               bool allowUnsigned)
    : display(display), allowUnsigned(allowUnsigned) {
    std::vector<std::string> problems;
    // An empty store path loads from an empty path rather than "/keys". Each problem reported
    // becomes one warning and does not stop construction.
    keys = TrustedKeys::Load(storePath.empty() ? std::string() : storePath + "/keys", problems);
    for (const std::string& problem : problems) {
        display.message(Error, "Warning: trusted key ignored: %s", EscapeControl(problem).c_str());
    }
}

bool FirmwarePolicy::Accept(const BirdFile& file, const uint8_t* bytes, size_t length,
                            const std::string& signatureText, const std::string& signatureName,
                            const std::string& what, unsigned expectedBuild) {
    // last is reset first so it never describes an earlier image. When the policy is not Active,
    // the image is accepted with last left empty.
    last = ImageCheck();
    if (!Active()) {
        return true;
    }
    const std::string model = file.GetModel();
    const unsigned build = file.GetBuild();
    last = CheckImage(keys, bytes, length, signatureText, signatureName, model, build);
    // The build match applies only once the signature checks out. A trusted image of build 4711
    // asked for as 4712 becomes WrongComment, with a reason naming both builds.
    if (last.Trusted() && expectedBuild != 0 && build != expectedBuild) {
        last.outcome = ImageCheck::WrongComment;
        last.reason = "it holds build " + std::to_string(build) + ", not build " +
                      std::to_string(expectedBuild);
    }
    if (last.Trusted()) {
        Log::log(DEBUG_Updater, "Firmware %s is signed by trusted key %s (%s)\n", what.c_str(),
                 last.keyId.c_str(), signatureName.c_str());
        return true;
    }
    // With allowUnsigned, any failed check is accepted after a warning.
    if (allowUnsigned) {
        display.message(Error, "Warning: firmware %s: %s; using it because of --allow-unsigned",
                        EscapeControl(what).c_str(), last.reason.c_str());
        return true;
    }
    // A refusal is said even while the caller has muted its messages.
    const bool muted = display.messages_muted();
    display.mute_messages(false);
    display.message(Error, "Refusing firmware %s: %s", EscapeControl(what).c_str(),
                    last.reason.c_str());
    // The caller's mute state is restored after the refusal.
    display.mute_messages(muted);
    return false;
}

bool FirmwarePolicy::AcceptFile(BirdFile& file, const std::string& what, unsigned expectedBuild) {
    last = ImageCheck();
    if (!Active()) {
        return true;
    }
    const std::string signaturePath = file.path + ".minisig";
    std::vector<uint8_t> bytes;
    // The image is read once, capped at kMaxDataSize; every later step works from these bytes.
    if (!_read_file(file.path, BirdFile::kMaxDataSize, bytes)) {
        display.message(Error, "Refusing firmware %s: %s cannot be read again to check it",
                        EscapeControl(what).c_str(), EscapeControl(file.path).c_str());
        return false;
    }
    std::vector<uint8_t> signature;
    // errno is read straight after the failed read. Only a missing signature file (ENOENT) goes on
    // as empty text.
    if (!_read_file(signaturePath, kMaxSignatureFile, signature) && errno != ENOENT) {
        // Present but unreadable or oversized: checked as a damaged signature.
        signature.assign(1, '?');
    }
    const std::string signatureText(signature.begin(), signature.end());
    // What goes to the module is what was checked, not what the file holds
    // by the time it would be read again: the image is loaded from the
    // bytes the signature is checked against.
    BirdFile checked;
    checked.path = file.path;
    const bool loads = checked.LoadData(bytes.data(), bytes.size());
    // An image that does not load is still checked, as an empty BirdFile, so a signature refusal
    // is reported before the load refusal.
    if (!loads) {
        checked = BirdFile();
    }
    if (!Accept(checked, bytes.data(), bytes.size(), signatureText, _base_name(signaturePath), what,
                expectedBuild)) {
        return false;
    }
    if (!loads) {
        display.message(Error, "Refusing firmware %s: it is not a BIRD file that loads",
                        EscapeControl(what).c_str());
        return false;
    }
    // Only on success is the caller's file replaced by the checked copy.
    file = std::move(checked);
    return true;
}

namespace {

// The highest signed build the record notes; false when it notes none (or
// nothing that is a build number).
bool _highest_signed_build(const KeyValueStore& record, unsigned& highest) {
    const std::string text = record.GetString(kHighestSignedBuildKey, "");
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // Empty text, trailing characters, range errors and values above UINT_MAX all count as no
    // note: "12x" and "99999999999" are both rejected.
    if (text.empty() || *end != '\0' || errno != 0 || value > UINT_MAX) {
        return false;
    }
    highest = static_cast<unsigned>(value);
    return true;
}

}  // namespace

bool _rollback_allowed(UpdaterDisplayInterface& display, const KeyValueStore& record,
                       unsigned serialNumber, unsigned build) {
    unsigned highest = 0;
    // Without a valid note any build is allowed. With a note of 500, build 500 passes and 499 is
    // refused.
    if (!_highest_signed_build(record, highest) || build >= highest) {
        return true;
    }
    display.message(Error,
                    "Refusing build %u as the latest for module [%08X]: it is lower than build "
                    "%u, the highest it has run from a signed image (name the build with -b to "
                    "go back)",
                    build, serialNumber, highest);
    return false;
}

void _note_signed_build(KeyValueStore& record, unsigned build) {
    unsigned highest = 0;
    // The note only rises: with 500 noted, 480 leaves it unchanged, while 520 is added under the
    // same key. A note that is not a number is written over.
    if (!_highest_signed_build(record, highest) || build > highest) {
        record.Add(kHighestSignedBuildKey, std::to_string(build));
    }
}
