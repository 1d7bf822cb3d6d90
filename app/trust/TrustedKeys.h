// The public keys whose signatures the updater trusts: every "*.pub" file (a
// minisign public key) in the machine's key directory and in the store's
// "keys" directory. With none installed, firmware is taken as it comes.
#ifndef APP_TRUST_TRUSTEDKEYS_H
#define APP_TRUST_TRUSTEDKEYS_H

#include <string>
#include <vector>

#include "app/trust/Minisign.h"

class TrustedKeys {
  public:
    // The machine-wide directory, fixed at build time ("/etc/vexmoran/keys").
    static const char* SystemDirectory();

    // Reads the keys of the machine-wide directory and of `storeKeysDir`. A
    // "*.pub" file that cannot be read or is not a public key still counts
    // as installed (the owner meant to trust something, so firmware is
    // checked), and its name and the reason go into `problems`.
    static TrustedKeys Load(const std::string& storeKeysDir, std::vector<std::string>& problems);

    // The same for an explicit list of directories (tests).
    static TrustedKeys LoadFrom(const std::vector<std::string>& directories,
                                std::vector<std::string>& problems);

    // Whether any key file is installed: firmware must then be signed.
    bool Installed() const { return installed; }
    const std::vector<minisign::PublicKey>& Keys() const { return keys; }
    // The key with this id, or null.
    const minisign::PublicKey* Find(const minisign::KeyId& id) const;

  private:
    std::vector<minisign::PublicKey> keys;
    bool installed = false;
};

#endif
