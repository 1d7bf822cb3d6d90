// The updater's firmware trust policy for one operation: with no trusted key
// installed every image is taken as it comes; with one, an image is used or
// stored only when a trusted key signed it, unless --allow-unsigned lets it
// through with a warning. Also the rollback guard kept in module records.
#ifndef APP_UPDATERTRUST_H
#define APP_UPDATERTRUST_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/UpdaterDisplayInterface.h"
#include "app/store/BirdFile.h"
#include "app/store/KeyValueStore.h"
#include "app/trust/ImageCheck.h"
#include "app/trust/TrustedKeys.h"

class FirmwarePolicy {
  public:
    // Reads the trusted keys of the machine and of the store `storePath`
    // (the updater directory: its "keys" subdirectory). Key files that
    // cannot be used are named on standard error.
    FirmwarePolicy(UpdaterDisplayInterface& display, const std::string& storePath,
                   bool allowUnsigned);

    // Whether a trusted key is installed, so that images are checked.
    bool Active() const { return keys.Installed(); }

    // Checks an image in memory with the text of its signature (empty: none);
    // `file` is the image loaded from those bytes (empty when they do not
    // load), which says what model and build the image is. `what` names the
    // image in the sentence ("build 4800", a file name);
    // `expectedBuild` (0: any) is the build it was asked for. True when the
    // image may be used: signed, not checked (no key installed), or let
    // through by --allow-unsigned with a warning. False after one sentence
    // saying what failed.
    bool Accept(const BirdFile& file, const uint8_t* bytes, size_t length,
                const std::string& signatureText, const std::string& signatureName,
                const std::string& what, unsigned expectedBuild);

    // The same for the BIRD file `file` was loaded from and the signature
    // beside it ("<path>.minisig"). The file is read once: when accepted,
    // `file` is loaded again from exactly the bytes that were checked, so
    // what reaches the module is what was verified.
    bool AcceptFile(BirdFile& file, const std::string& what, unsigned expectedBuild);

    // The outcome of the last check (Signed also tells the rollback guard
    // that the build may be recorded).
    const ImageCheck& LastCheck() const { return last; }
    // True when the last accepted image was verified by a trusted key.
    bool LastSigned() const { return Active() && last.Trusted(); }

  private:
    UpdaterDisplayInterface& display;
    TrustedKeys keys;
    bool allowUnsigned;
    ImageCheck last;
};

// The record key that keeps the highest build installed from a signed image.
extern const char kHighestSignedBuildKey[];

// Refuses, with a sentence, a build chosen as "the latest" that is lower than
// the highest signed build the module has run. True when it may go on.
bool _rollback_allowed(UpdaterDisplayInterface& display, const KeyValueStore& record,
                       unsigned serialNumber, unsigned build);

// Notes a build installed from a signed image in the record (kept when it is
// not higher than the one noted).
void _note_signed_build(KeyValueStore& record, unsigned build);

#endif
