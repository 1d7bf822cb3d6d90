/*
 * Reads and writes minisign's public-key, secret-key and signature text, and signs and verifies
 * with libsodium. Every text form goes through _lines, which splits and counts the lines, then
 * _after_prefix for comment lines and _decode for Base64 lines, whose bytes are sliced at fixed
 * offsets into the structs. The Read functions first load the file through _read_small_file,
 * capped at 64 KiB, and put the path in front of any parse failure. The parsing, key-making,
 * signing and verifying functions first call _sodium_ready and share its one cached result. Sign
 * and Verify build the same global message, the signature bytes followed by the trusted comment,
 * which binds the comment to the signature.
 */
#include "app/trust/Minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace minisign {

namespace {

// Each prefix ends with the blank after the colon; _after_prefix drops that last character when it
// quotes the prefix in a reason.
const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";
const char kSecretKeyComment[] = "minisign encrypted secret key";

// The binary fields of the three forms.
constexpr size_t kAlgorithmLength = 2;
// Algorithm, key id, then key or signature, so every parse and format below finds the id at offset
// 2 and the key or signature at offset 10.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;
constexpr size_t kGlobalSignatureBytes = 64;
// Secret key: algorithm, key derivation, checksum algorithm, salt, two
// limits, then key id, secret key and checksum.
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// 2+2+2+32+8+8 = 54: the id follows the algorithm, key derivation, checksum algorithm, salt and
// the two limits.
constexpr size_t kSecretKeyIdOffset = 54;
constexpr size_t kChecksumBytes = 32;

// No key or signature file comes near this; a bigger one is not one of them.
constexpr off_t kMaxFileBytes = 64 * 1024;
// Comments minisign itself reads back without cutting them.
constexpr size_t kMaxCommentBytes = 1024;

// A failed sodium_init stays cached as well, so every later call reports the library as unusable
// without trying again.
bool _sodium_ready() {
    // Static initialisation runs once even when threads race to it.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The lines of a text: a final line feed optional, a CR before each line
// feed dropped. Fails on a stray CR or NUL, which no form holds.
bool _lines(const std::string& text, size_t wanted, const char* what,
            std::vector<std::string>& lines, std::string& why) {
    // Splitting at each line feed means a final line feed adds no empty line, while blank lines in
    // the middle still count: "a\nb\n" gives 2 lines and "a\n\nb" gives 3.
    lines.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // Only one CR directly before a line feed, or at the very end of the text, is dropped; any
        // other CR stays in the line and fails the check below.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The two-character string holds the NUL explicitly, because a plain "\r\0" literal would
        // end at the NUL.
        if (line.find_first_of(std::string("\r\0", 2)) != std::string::npos) {
            why = "holds a control character on line " + std::to_string(lines.size() + 1);
            return false;
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    // Two lines where a signature needs four gives the reason "has 2 lines where a signature has
    // 4".
    if (lines.size() != wanted) {
        why = "has " + std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines") +
              " where " + what + " has " + std::to_string(wanted);
        return false;
    }
    return true;
}

bool _after_prefix(const std::string& line, const char* prefix, size_t number, std::string& rest,
                   std::string& why) {
    const size_t length = strlen(prefix);
    // A line shorter than the prefix compares unequal and fails here as well.
    if (line.compare(0, length, prefix) != 0) {
        why = "does not begin line " + std::to_string(number) + " with \"" +
              std::string(prefix, length - 1) + "\"";
        return false;
    }
    rest = line.substr(length);
    return true;
}

// Standard Base64 with padding, exactly `length` bytes.
bool _decode(const std::string& line, size_t number, size_t length, const char* what,
             std::vector<uint8_t>& bytes, std::string& why) {
    // Sized from the line rather than from `length`, so a line of the wrong size still decodes and
    // is reported by its byte count below; a 56-character public-key line gets a 45-byte buffer.
    bytes.assign(line.size() / 4 * 3 + 3, 0);
    size_t decoded = 0;
    const char* end = nullptr;
    // An empty line is refused before decoding, and `end` short of the line's end means text after
    // valid Base64, which fails too.
    if (line.empty() ||
        sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &decoded,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != line.data() + line.size()) {
        why = "does not hold valid Base64 on line " + std::to_string(number);
        return false;
    }
    if (decoded != length) {
        why = "holds " + std::to_string(decoded) + " bytes on line " + std::to_string(number) +
              " where " + what + " holds " + std::to_string(length);
        return false;
    }
    bytes.resize(decoded);
    return true;
}

std::string _encode(const uint8_t* bytes, size_t length) {
    // sodium_base64_ENCODED_LEN counts a terminating NUL, so the string is one byte too long until
    // it is cut at the NUL's position.
    std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    text.resize(strlen(text.c_str()));
    return text;
}

// Printable ASCII is kept and every other byte becomes \xHH, so an algorithm name quoted in a
// reason holds no control characters.
std::string _printable(const uint8_t* bytes, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F) {
            text += static_cast<char>(bytes[i]);
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", bytes[i]);
            text += hex;
        }
    }
    return text;
}

// Compares only the two algorithm bytes; `wanted` must hold at least two characters.
bool _algorithm(const uint8_t* bytes, const char* wanted) {
    return memcmp(bytes, wanted, kAlgorithmLength) == 0;
}

std::string _unknown_algorithm(const char* kind, const uint8_t* bytes, const char* known) {
    return std::string("names the ") + kind + " algorithm \"" +
           _printable(bytes, kAlgorithmLength) + "\", not " + known;
}

// Each comment is written as a single line of the signature text, so a line break would give more
// lines than ParseSignature accepts.
bool _comment_fits(const std::string& comment, const char* which, std::string& why) {
    if (comment.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        why = std::string("cannot carry a line break or NUL in its ") + which + " comment";
        return false;
    }
    if (comment.size() > kMaxCommentBytes) {
        why = std::string("cannot carry a ") + which + " comment of " +
              std::to_string(comment.size()) + " bytes (at most " +
              std::to_string(kMaxCommentBytes) + ")";
        return false;
    }
    return true;
}

// What the global signature covers: the signature bytes, then the comment.
std::vector<uint8_t> _global_message(const Signature& signature) {
    // Signature bytes first, then the comment bytes with no separator; Sign and Verify both call
    // this, so the global signature covers the same bytes on both sides.
    std::vector<uint8_t> message(signature.signature.begin(), signature.signature.end());
    message.insert(message.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    return message;
}

bool _read_small_file(const std::string& path, std::string& text, std::string& why) {
    // O_CLOEXEC keeps the descriptor out of child processes; directories, FIFOs and other
    // non-regular files are refused before any read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = path + " cannot be read: " + strerror(errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = path + " is not a regular file";
        close(fd);
        return false;
    }
    // The cap holds for files that grow while they are read, too.
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        // A read interrupted by a signal is retried rather than reported.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            why = path + " cannot be read: " + strerror(errno);
            close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
        // Checked after each append, so reading stops at most one buffer past the cap; a file of
        // exactly 65536 bytes is accepted and one of 65537 is not.
        if (text.size() > static_cast<size_t>(kMaxFileBytes)) {
            why = path + " is larger than " + std::to_string(kMaxFileBytes / 1024) +
                  " KiB, far more than a key or signature file holds";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

template <typename T, typename Parse>
bool _read(const std::string& path, T& value, std::string& why, Parse parse) {
    std::string text;
    if (!_read_small_file(path, text, why)) {
        return false;
    }
    if (!parse(text, value, why)) {
        // The parser's reason is a clause, so the path goes in front of it, as in "keys/a.pub has
        // 3 lines where a public key has 2".
        why = path + " " + why;
        return false;
    }
    return true;
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
    uint64_t number = 0;
    // Walks from the last byte to the first, so the last byte ends up most significant: an id
    // whose first byte is 1 and the rest zero prints "1", and one whose last byte is 0xAB and the
    // rest zero prints "AB00000000000000".
    for (size_t i = id.size(); i-- > 0;) {
        number = number << 8 | id[i];
    }
    // Room for at most 16 hex digits and the NUL.
    char text[20];
    snprintf(text, sizeof(text), "%" PRIX64, number);
    return text;
}

namespace {

// A key file: an untrusted comment line, then `size` bytes in Base64.
bool _key_file(const std::string& text, const char* what, size_t size, std::vector<uint8_t>& bytes,
               std::string& why) {
    // Both key forms share this layout; the untrusted comment is read only to check its prefix and
    // is then thrown away.
    if (!_sodium_ready()) {
        why = "cannot be read: the cryptography library failed to start";
        return false;
    }
    std::vector<std::string> lines;
    std::string comment;
    // && stops at the first failure, so `why` names the first problem, and lines[0] and lines[1]
    // are read only after _lines has found exactly two.
    return _lines(text, 2, what, lines, why) &&
           _after_prefix(lines[0], kUntrustedPrefix, 1, comment, why) &&
           _decode(lines[1], 2, size, what, bytes, why);
}

}  // namespace

bool ParsePublicKey(const std::string& text, PublicKey& key, std::string& why) {
    std::vector<uint8_t> bytes;
    if (!_key_file(text, "a public key", kPublicKeyBytes, bytes, why)) {
        return false;
    }
    if (!_algorithm(bytes.data(), "Ed")) {
        why = _unknown_algorithm("signature", bytes.data(), "Ed25519 (\"Ed\")");
        return false;
    }
    // Built in a local and assigned only on success, so a failed parse leaves `key` as it was;
    // `source` is carried over from the caller's key because the text does not say where it came
    // from.
    PublicKey parsed;
    memcpy(parsed.id.data(), bytes.data() + 2, parsed.id.size());
    memcpy(parsed.key.data(), bytes.data() + 10, parsed.key.size());
    parsed.source = key.source;
    key = parsed;
    return true;
}

bool ParseSecretKey(const std::string& text, SecretKey& key, std::string& why) {
    std::vector<uint8_t> bytes;
    if (!_key_file(text, "a secret key", kSecretKeyBytes, bytes, why)) {
        return false;
    }
    // Checked in order: signature algorithm, then "Sc" for a password-specific reason, then any
    // other nonzero key-derivation bytes, then the checksum algorithm.
    const uint8_t* b = bytes.data();
    if (!_algorithm(b, "Ed")) {
        why = _unknown_algorithm("signature", b, "Ed25519 (\"Ed\")");
        return false;
    }
    if (_algorithm(b + 2, "Sc")) {
        why =
            "is encrypted with a password, which this program cannot use; make an unencrypted "
            "key with `minisign -G -W` or `birdtool keygen`";
        return false;
    }
    if (b[2] != 0 || b[3] != 0) {
        why = _unknown_algorithm("key derivation", b + 2, "none (two zero bytes)");
        return false;
    }
    if (!_algorithm(b + 4, "B2")) {
        why = _unknown_algorithm("checksum", b + 4, "BLAKE2b (\"B2\")");
        return false;
    }
    SecretKey parsed;
    const uint8_t* id = b + kSecretKeyIdOffset;
    const uint8_t* secret = id + parsed.id.size();
    const uint8_t* checksum = secret + parsed.key.size();
    memcpy(parsed.id.data(), id, parsed.id.size());
    memcpy(parsed.key.data(), secret, parsed.key.size());

    // An unencrypted key may come without a checksum (all zero bytes); one
    // that has a checksum must match it.
    if (!sodium_is_zero(checksum, kChecksumBytes)) {
        uint8_t wanted[kChecksumBytes];
        crypto_generichash_state state;
        // BLAKE2b with a 32-byte output over the algorithm bytes, then the id and secret key,
        // which lie next to each other, so one update covers both.
        crypto_generichash_init(&state, nullptr, 0, sizeof(wanted));
        crypto_generichash_update(&state, b, kAlgorithmLength);
        crypto_generichash_update(&state, id, parsed.id.size() + parsed.key.size());
        crypto_generichash_final(&state, wanted, sizeof(wanted));
        // sodium_memcmp takes the same time however many bytes match.
        if (sodium_memcmp(wanted, checksum, sizeof(wanted)) != 0) {
            why = "fails its checksum (the key is damaged)";
            return false;
        }
    }
    // The second half of the secret key is its public key; signatures made
    // with a key whose halves disagree would never verify.
    uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
    uint8_t secretKey[crypto_sign_SECRETKEYBYTES];
    // Re-derives a key pair from the first 32 bytes, the seed, and compares its public key with
    // the last 32 bytes of the stored key.
    crypto_sign_seed_keypair(publicKey, secretKey, parsed.key.data());
    const bool consistent =
        sodium_memcmp(publicKey, parsed.key.data() + crypto_sign_SEEDBYTES, sizeof(publicKey)) == 0;
    // The derived secret key and the decoded file bytes are wiped before the check branches, so
    // both outcomes clear them.
    sodium_memzero(secretKey, sizeof(secretKey));
    sodium_memzero(bytes.data(), bytes.size());
    if (!consistent) {
        sodium_memzero(parsed.key.data(), parsed.key.size());
        why = "holds a public half that does not belong to its secret seed (the key is damaged)";
        return false;
    }
    // Copied out, then the local is wiped, so only the caller's copy keeps the secret.
    key = parsed;
    sodium_memzero(parsed.key.data(), parsed.key.size());
    return true;
}

// Four lines: untrusted comment, signature in Base64, trusted comment, global signature; both
// comments are kept as they stand, trailing blanks included.
bool ParseSignature(const std::string& text, Signature& signature, std::string& why) {
    if (!_sodium_ready()) {
        why = "cannot be read: the cryptography library failed to start";
        return false;
    }
    std::vector<std::string> lines;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> global;
    Signature parsed;
    if (!_lines(text, 4, "a signature", lines, why) ||
        !_after_prefix(lines[0], kUntrustedPrefix, 1, parsed.untrustedComment, why) ||
        !_decode(lines[1], 2, kSignatureBytes, "a signature", bytes, why) ||
        !_after_prefix(lines[2], kTrustedPrefix, 3, parsed.trustedComment, why) ||
        !_decode(lines[3], 4, kGlobalSignatureBytes, "a global signature", global, why)) {
        return false;
    }
    // These bytes decide how Verify treats the data: "ED" verifies a BLAKE2b-512 hash of it, "Ed"
    // the bytes themselves.
    if (_algorithm(bytes.data(), "ED")) {
        parsed.prehashed = true;
    } else if (_algorithm(bytes.data(), "Ed")) {
        parsed.prehashed = false;
    } else {
        why = _unknown_algorithm("signature", bytes.data(),
                                 "Ed25519 (\"ED\" prehashed or \"Ed\" legacy)");
        return false;
    }
    memcpy(parsed.id.data(), bytes.data() + 2, parsed.id.size());
    memcpy(parsed.signature.data(), bytes.data() + 10, parsed.signature.size());
    memcpy(parsed.globalSignature.data(), global.data(), parsed.globalSignature.size());
    // On any failure above, `signature` keeps its earlier value.
    signature = std::move(parsed);
    return true;
}

bool ReadPublicKey(const std::string& path, PublicKey& key, std::string& why) {
    PublicKey parsed;
    if (!_read(path, parsed, why, ParsePublicKey)) {
        return false;
    }
    // `source` is set only after a successful parse, so a failed read leaves `key` as it was.
    parsed.source = path;
    key = parsed;
    return true;
}

bool ReadSecretKey(const std::string& path, SecretKey& key, std::string& why) {
    // The parser writes straight into the caller's key here, but ParseSecretKey assigns it only on
    // success.
    return _read(path, key, why, ParseSecretKey);
}

bool ReadSignature(const std::string& path, Signature& signature, std::string& why) {
    return _read(path, signature, why, ParseSignature);
}

std::string FormatPublicKey(const PublicKey& key) {
    uint8_t bytes[kPublicKeyBytes];
    memcpy(bytes, "Ed", kAlgorithmLength);
    memcpy(bytes + 2, key.id.data(), key.id.size());
    memcpy(bytes + 10, key.key.data(), key.key.size());
    // The untrusted comment names the key id as KeyIdText prints it.
    return std::string(kUntrustedPrefix) + "minisign public key " + KeyIdText(key.id) + "\n" +
           _encode(bytes, sizeof(bytes)) + "\n";
}

// The output parses back with ParseSecretKey: the all-zero checksum is skipped there and the zero
// key-derivation bytes pass its check.
std::string FormatSecretKey(const SecretKey& key) {
    // As `minisign -G -W` writes it: no key derivation, and the salt, the
    // limits and the checksum left as zero bytes.
    uint8_t bytes[kSecretKeyBytes] = {};
    memcpy(bytes, "Ed", kAlgorithmLength);
    memcpy(bytes + 4, "B2", kAlgorithmLength);
    memcpy(bytes + kSecretKeyIdOffset, key.id.data(), key.id.size());
    memcpy(bytes + kSecretKeyIdOffset + key.id.size(), key.key.data(), key.key.size());
    std::string text = std::string(kUntrustedPrefix) + kSecretKeyComment + "\n" +
                       _encode(bytes, sizeof(bytes)) + "\n";
    // The stack copy is wiped; the returned text still carries the secret in Base64.
    sodium_memzero(bytes, sizeof(bytes));
    return text;
}

// Comments from Sign have passed _comment_fits, so the text for such a signature has exactly four
// lines.
std::string FormatSignature(const Signature& signature) {
    uint8_t bytes[kSignatureBytes];
    memcpy(bytes, signature.prehashed ? "ED" : "Ed", kAlgorithmLength);
    memcpy(bytes + 2, signature.id.data(), signature.id.size());
    memcpy(bytes + 10, signature.signature.data(), signature.signature.size());
    return std::string(kUntrustedPrefix) + signature.untrustedComment + "\n" +
           _encode(bytes, sizeof(bytes)) + "\n" + kTrustedPrefix + signature.trustedComment + "\n" +
           _encode(signature.globalSignature.data(), signature.globalSignature.size()) + "\n";
}

bool GenerateKeyPair(PublicKey& publicKey, SecretKey& secretKey, std::string& why) {
    if (!_sodium_ready()) {
        why = "cannot be made: the cryptography library failed to start";
        return false;
    }
    PublicKey pk;
    SecretKey sk;
    // libsodium's 64-byte secret key ends in the public key, the layout ParseSecretKey checks; the
    // 8-byte id is random and shared by both halves.
    crypto_sign_keypair(pk.key.data(), sk.key.data());
    randombytes_buf(pk.id.data(), pk.id.size());
    sk.id = pk.id;
    publicKey = pk;
    secretKey = sk;
    // The local secret is wiped once the caller has its copy.
    sodium_memzero(sk.key.data(), sk.key.size());
    return true;
}

bool Sign(const SecretKey& key, const uint8_t* data, size_t length,
          const std::string& trustedComment, const std::string& untrustedComment,
          Signature& signature, std::string& why) {
    if (!_sodium_ready()) {
        why = "cannot be made: the cryptography library failed to start";
        return false;
    }
    if (!_comment_fits(trustedComment, "trusted", why) ||
        !_comment_fits(untrustedComment, "untrusted", why)) {
        return false;
    }
    Signature made;
    // Sign always prehashes: the data is hashed to 64 bytes with BLAKE2b and that hash is signed,
    // so any data length costs one fixed-size signature.
    made.prehashed = true;
    made.id = key.id;
    made.trustedComment = trustedComment;
    made.untrustedComment = untrustedComment;
    uint8_t hash[crypto_generichash_BYTES_MAX];
    // No key and a zero key length give unkeyed BLAKE2b, the same hash Verify computes.
    crypto_generichash(hash, sizeof(hash), data, length, nullptr, 0);
    crypto_sign_detached(made.signature.data(), nullptr, hash, sizeof(hash), key.key.data());
    const std::vector<uint8_t> message = _global_message(made);
    crypto_sign_detached(made.globalSignature.data(), nullptr, message.data(), message.size(),
                         key.key.data());
    signature = std::move(made);
    return true;
}

Verdict Verify(const PublicKey& key, const Signature& signature, const uint8_t* data,
               size_t length) {
    // Key ids are compared before any cryptography, so another key's signature reports OtherKey
    // even when libsodium failed to start.
    if (key.id != signature.id) {
        return Verdict::OtherKey;
    }
    if (!_sodium_ready()) {
        return Verdict::BadSignature;
    }
    int result = -1;
    if (signature.prehashed) {
        uint8_t hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof(hash), data, length, nullptr, 0);
        result = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof(hash),
                                             key.key.data());
    } else {
        // Null data is passed as the address of a static zero byte, so libsodium still receives a
        // non-null pointer.
        static const uint8_t kNothing = 0;
        result = crypto_sign_verify_detached(
            signature.signature.data(), data != nullptr ? data : &kNothing, length, key.key.data());
    }
    // A failing data signature returns before the global one is tried, so BadComment means the
    // data matched but the comment did not.
    if (result != 0) {
        return Verdict::BadSignature;
    }
    const std::vector<uint8_t> message = _global_message(signature);
    if (crypto_sign_verify_detached(signature.globalSignature.data(), message.data(),
                                    message.size(), key.key.data()) != 0) {
        return Verdict::BadComment;
    }
    return Verdict::Valid;
}

}  // namespace minisign
