/*
 * Checks a firmware image against its minisign signature and the model and build it is meant to
 * be. CheckImage runs its steps in a fixed order: signature present, signature parses, key
 * trusted, signature verifies, trusted comment names a model and build, and that pair matches the
 * expected one. It returns at the first step that fails, with an outcome and a reason that names
 * the signature file. ParseFirmwareComment reads the "model=<name> build=<number>" form of the
 * trusted comment.
 */
#include "app/trust/ImageCheck.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/TerminalText.h"

namespace {

constexpr char kModelKey[] = "model=";
constexpr char kBuildKey[] = " build=";

std::string _names(const std::string& model, unsigned build) {
    return "model " + EscapeControl(model) + " build " + std::to_string(build);
}

}  // namespace

// For "model=Foo Bar build=123 x", the last " build=" is at 13, so the name is "Foo Bar" (from 6
// up to 13), the digits start at 20 and end at the blank at 23, giving build 123.
bool ParseFirmwareComment(const std::string& comment, std::string& model, unsigned& build) {
    if (comment.compare(0, sizeof(kModelKey) - 1, kModelKey) != 0) {
        return false;
    }
    // The model name may hold blanks: it ends at the last " build=".
    const size_t at = comment.rfind(kBuildKey);
    if (at == std::string::npos || at < sizeof(kModelKey) - 1) {
        return false;
    }
    const std::string name = comment.substr(sizeof(kModelKey) - 1, at - (sizeof(kModelKey) - 1));
    const size_t digits = at + sizeof(kBuildKey) - 1;
    size_t end = comment.find(' ', digits);
    if (end == std::string::npos) {
        end = comment.size();
    }
    const std::string number = comment.substr(digits, end - digits);
    // With at most ten characters, all of them digits, strtoull cannot stop early or overflow; the
    // range check below then rejects 4294967296 while 4294967295 passes.
    if (name.empty() || number.empty() || number.size() > 10 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long value = std::strtoull(number.c_str(), nullptr, 10);
    if (value > UINT_MAX) {
        return false;
    }
    // model and build are written only on success, so a failed parse leaves the caller's values
    // untouched.
    model = name;
    build = static_cast<unsigned>(value);
    return true;
}

ImageCheck CheckImage(const TrustedKeys& keys, const uint8_t* bytes, size_t length,
                      const std::string& signatureText, const std::string& signatureName,
                      const std::string& model, unsigned build) {
    ImageCheck check;
    const std::string name = EscapeControl(signatureName);
    if (signatureText.empty()) {
        check.outcome = ImageCheck::NoSignature;
        check.reason = "it is not signed (no " + name + ")";
        return check;
    }
    minisign::Signature signature;
    std::string why;
    if (!minisign::ParseSignature(signatureText, signature, why)) {
        check.outcome = ImageCheck::Damaged;
        check.reason = "its signature " + name + " is damaged (" + EscapeControl(why) + ")";
        return check;
    }
    // keyId is set before the trust lookup so the UnknownKey and Mismatch reasons can name it; it
    // stays set in the returned check.
    check.keyId = minisign::KeyIdText(signature.id);
    const minisign::PublicKey* key = keys.Find(signature.id);
    if (key == nullptr) {
        check.outcome = ImageCheck::UnknownKey;
        check.reason = "it is signed by key " + check.keyId + ", which is not a trusted key";
        return check;
    }
    switch (minisign::Verify(*key, signature, bytes, length)) {
        case minisign::Verdict::Valid:
            break;
        // The signature over the file held, but the trusted comment was changed.
        case minisign::Verdict::BadComment:
            check.outcome = ImageCheck::Mismatch;
            check.reason = "the signed comment of " + name + " was altered";
            return check;
        case minisign::Verdict::OtherKey:
        case minisign::Verdict::BadSignature:
        default:
            check.outcome = ImageCheck::Mismatch;
            check.reason = "its signature by key " + check.keyId + " does not match the file";
            return check;
    }
    if (!ParseFirmwareComment(signature.trustedComment, check.model, check.build)) {
        check.outcome = ImageCheck::WrongComment;
        check.reason = "its signed comment \"" + EscapeControl(signature.trustedComment) +
                       "\" does not name a model and build";
        return check;
    }
    // Both the model and the build must match exactly; the model compare is case-sensitive.
    if (check.model != model || check.build != build) {
        check.outcome = ImageCheck::WrongComment;
        check.reason = "its signature is for " + _names(check.model, check.build) + ", not " +
                       _names(model, build);
        return check;
    }
    check.outcome = ImageCheck::Signed;
    return check;
}
