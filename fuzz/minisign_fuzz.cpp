// Fuzz target: the signature files that come from the update server, a store
// or a key directory (minisign's public key, secret key and signature
// texts), and the signed comment that names a firmware's model and build.
// Whatever parses must format back to text that parses to the same values,
// and a parsed signature can be checked without harm.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/trust/ImageCheck.h"
#include "app/trust/Minisign.h"

namespace {

bool SameSignature(const minisign::Signature& a, const minisign::Signature& b) {
    return a.prehashed == b.prehashed && a.id == b.id && a.signature == b.signature &&
           a.trustedComment == b.trustedComment && a.globalSignature == b.globalSignature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    const std::string text(reinterpret_cast<const char*>(input), size);
    std::string why;

    minisign::Signature signature;
    if (minisign::ParseSignature(text, signature, why)) {
        minisign::Signature again;
        if (!minisign::ParseSignature(minisign::FormatSignature(signature), again, why) ||
            !SameSignature(signature, again)) {
            abort();
        }
        minisign::PublicKey key;
        key.id = signature.id;
        if (minisign::Verify(key, signature, input, size) == minisign::Verdict::Valid) {
            abort();  // an all-zero key vouches for nothing
        }
    }

    minisign::PublicKey publicKey;
    if (minisign::ParsePublicKey(text, publicKey, why)) {
        minisign::PublicKey again;
        if (!minisign::ParsePublicKey(minisign::FormatPublicKey(publicKey), again, why) ||
            again.id != publicKey.id || again.key != publicKey.key) {
            abort();
        }
    }

    minisign::SecretKey secretKey;
    if (minisign::ParseSecretKey(text, secretKey, why)) {
        minisign::SecretKey again;
        if (!minisign::ParseSecretKey(minisign::FormatSecretKey(secretKey), again, why) ||
            again.id != secretKey.id || again.key != secretKey.key) {
            abort();
        }
    }

    std::string model;
    unsigned build = 0;
    if (ParseFirmwareComment(text, model, build) &&
        (model.empty() || text.compare(0, 6, "model=") != 0)) {
        abort();
    }
    return 0;
}
