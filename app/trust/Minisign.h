// Detached Ed25519 signatures in the text formats of the public `minisign`
// tool: public keys, unencrypted secret keys and `.minisig` signatures with
// their signed ("trusted") comment. The cryptography is libsodium's; this
// module only reads and writes the formats and calls it.
//
// Every function reports failure as a value: a false result and a sentence
// in `why` (a lower-case clause that fits after "the signature ..." or on a
// line of its own), never an exception.
#ifndef APP_TRUST_MINISIGN_H
#define APP_TRUST_MINISIGN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace minisign {

using KeyId = std::array<uint8_t, 8>;

// The key id as minisign prints it: the eight bytes read as a little-endian
// number (the last byte's digits first) in upper-case hex digits, without
// leading zeros (so 15 digits or fewer when the last byte is below 0x10).
std::string KeyIdText(const KeyId& id);

struct PublicKey {
    KeyId id{};
    std::array<uint8_t, 32> key{};
    std::string source;  // the file it was read from, when it came from one
};

struct SecretKey {
    KeyId id{};
    std::array<uint8_t, 64> key{};  // libsodium's form: seed, then public key
};

struct Signature {
    bool prehashed = true;  // "ED": over BLAKE2b-512 of the file; "Ed": over the file
    KeyId id{};
    std::array<uint8_t, 64> signature{};
    std::string untrustedComment;  // after "untrusted comment: "
    std::string trustedComment;    // after "trusted comment: ", without the line feed
    std::array<uint8_t, 64> globalSignature{};
};

// Parsing the three text forms (a final line feed optional, CR LF taken).
bool ParsePublicKey(const std::string& text, PublicKey& key, std::string& why);
bool ParseSecretKey(const std::string& text, SecretKey& key, std::string& why);
bool ParseSignature(const std::string& text, Signature& signature, std::string& why);

// Reading them from files (the file's name goes into `why`).
bool ReadPublicKey(const std::string& path, PublicKey& key, std::string& why);
bool ReadSecretKey(const std::string& path, SecretKey& key, std::string& why);
bool ReadSignature(const std::string& path, Signature& signature, std::string& why);

// The text of each form, as minisign writes it.
std::string FormatPublicKey(const PublicKey& key);
std::string FormatSecretKey(const SecretKey& key);
std::string FormatSignature(const Signature& signature);

// A fresh key pair (libsodium's random generator).
bool GenerateKeyPair(PublicKey& publicKey, SecretKey& secretKey, std::string& why);

// Signs `length` bytes (prehashed, "ED") with the trusted comment.
bool Sign(const SecretKey& key, const uint8_t* data, size_t length,
          const std::string& trustedComment, const std::string& untrustedComment,
          Signature& signature, std::string& why);

// What Verify found.
enum class Verdict {
    Valid,         // both signatures hold
    OtherKey,      // the signature's key id is not the key's
    BadSignature,  // the file's bytes do not match the signature
    BadComment,    // the trusted comment was changed (global signature fails)
};

// Checks a signature of `length` bytes with one public key, as `minisign -V`
// does: the key ids, the signature over the data (or its BLAKE2b-512 hash),
// then the global signature over the signature and the trusted comment.
Verdict Verify(const PublicKey& key, const Signature& signature, const uint8_t* data,
               size_t length);

}  // namespace minisign

#endif
