// Whether a firmware image may be trusted: its detached signature must be by
// a trusted key, hold for the image's bytes exactly as stored, and carry a
// signed comment "model=<model name> build=<build number>" that names the
// model and build of the image itself.
#ifndef APP_TRUST_IMAGECHECK_H
#define APP_TRUST_IMAGECHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/trust/TrustedKeys.h"

struct ImageCheck {
    enum Outcome {
        Signed,        // a trusted key signed this very image, model and build
        NoSignature,   // no signature came with the image
        Damaged,       // the signature text is not a signature
        UnknownKey,    // signed by a key that is not trusted
        Mismatch,      // the signature does not hold for these bytes (or its comment was altered)
        WrongComment,  // the signed comment names another model or build
    };
    Outcome outcome = NoSignature;
    std::string keyId;  // the signature's key id, when it could be read
    std::string model;  // what the signed comment names, when it could be read
    unsigned build = 0;
    std::string reason;  // why, as a clause: "it is not signed", ...

    bool Trusted() const { return outcome == Signed; }
};

// The model and build named by a signed comment: "model=NAME build=NUMBER",
// optionally followed by a blank and further text. False when it has not
// that form.
bool ParseFirmwareComment(const std::string& comment, std::string& model, unsigned& build);

// Checks `length` bytes against the signature text (empty: none). `model`
// and `build` are what the image itself says it is. `signatureName` names the
// signature in a reason ("4800.bird.minisig").
ImageCheck CheckImage(const TrustedKeys& keys, const uint8_t* bytes, size_t length,
                      const std::string& signatureText, const std::string& signatureName,
                      const std::string& model, unsigned build);

#endif
