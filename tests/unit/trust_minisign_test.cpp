// Signature files in minisign's formats: files the real tool made parse and
// come back byte for byte, malformed and hostile texts are refused with a
// reason, verification tells a valid signature from another key, a changed
// file and an altered comment (prehashed and legacy), and signatures made
// here verify. With `minisign` installed, keys and signatures also go both
// ways between it and this code.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/trust/Minisign.h"

namespace {

using minisign::Verdict;

// Made by `minisign -G -W` (0.11): the salt, the limits and the checksum are
// zero bytes; the key id's last byte is 0x09, so the tool prints 15 digits.
const char kToolPublicA[] =
    "untrusted comment: minisign public key 9E62D4C1A7E4E8F\n"
    "RWSPTn4aTC3mCclsf/qrsLiu36RGspof0nRQeO0LFid4b/8IqGjPzFh+\n";
// Pair A's secret key as the tool wrote it; the tests parse it and expect it to be formatted back
// unchanged.
const char kToolSecretA[] =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAj05+Gkwt5glYDDKOcKy5HB"
    "scFZTFErbvwDcc7dqNFBxhBelfhwMOj8lsf/qrsLiu36RGspof0nRQeO0LFid4b/8IqGjPzFh+AAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAA=\n";

// A key pair made by `minisign -G` with a password; kToolEncryptedC is its
// secret key as the tool wrote it, kToolSecretC the same key deciphered and
// stored unencrypted with the tool's own checksum.
const char kToolPublicC[] =
    "untrusted comment: minisign public key D30BCEED0949A45D\n"
    "RWRdpEkJ7c4L05BGNzguv1B5xBRgpcUUXjNoTi58Sx43kEBQSEb0tMdX\n";
// Refused both when parsed and when read from a file, because it needs a password to decipher.
const char kToolEncryptedC[] =
    "untrusted comment: minisign encrypted secret key\n"
    "RWRTY0Iyku1oJXOxquCMyF8DBB5uWiu3utEYKzhljxLixk5cBSMAAAACAAAAAAAAAEAAAAAAqg7Xx9RCqreSug6nAjN2j6"
    "PsoKvny9B6D8VtFrI/yILTdUW8afFY9pHG3MvbvCZtwoYj3C1TQoubLQvECxiQedGPTaUi+ehDG/sWZ6Nnzearq7no+iqZ"
    "s2/VrChQVeyVBwdY9tS+cis=\n";
// Its nonzero checksum is accepted, and the malformed cases flip single bytes in it to show the
// checksum being checked.
const char kToolSecretC[] =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAXaRJCe3OC9MEq049BiAVms"
    "Ayo8TFtVA0jJryh0mEwYbWlDlfqsuPt5BGNzguv1B5xBRgpcUUXjNoTi58Sx43kEBQSEb0tMdXC74TLubMjXn25t+2dOfZ"
    "nEGgIe6Ue/i7/aCKeye4KUk=\n";

// `minisign -S` with key C over kMessage: prehashed, and legacy (-l).
const char kMessage[] = "firmware image\n";
// The prehashed form: parsing it must set prehashed, and its trusted comment is the model and
// build the tests compare against.
const char kToolSignatureED[] =
    "untrusted comment: signature from minisign secret key\n"
    "RURdpEkJ7c4L0y35rBIyeQLvE2KIgGWHpk4bc3Qr7GcS0NJD6JE4djS0AGVYmneRrA5I28A76kUYnz/e9UAmnPS3WecHA7"
    "8WsgM=\n"
    "trusted comment: model=IOBoard16 build=4711\n"
    "nc00PqkxwT4vA3XFI8//5nsGZ9ZJm5vFyo8VlKtg2ILq+3oPSuNLIIAua2fBZvxuc39UFrls/XRFLUwWqTTzAg==\n";
// The legacy form of the same message and key; its trusted comment names no model.
const char kToolSignatureEd[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWRdpEkJ7c4L0zB001Ka3bgjrXy/VpImgEPtH8Ejf1FFWLwISyvgPxIyrV30dHevAZ9EUqKganBwPj78Or8jeNPTaTs/tB"
    "xzqwg=\n"
    "trusted comment: legacy build=4711\n"
    "olU0lJWlTmRhGK8lHhcVFc2bs7EvWfnFs9Bx/YrAYxf7ZYEWVYngrbgt56ZSJSo2pjEWPkqPxb7mnKGNkcFvBA==\n";

// Splits at each line feed; the final line feed ends the last line instead of starting an empty
// one, and any CR stays inside its line. For example, "a\nb\n" gives {"a", "b"}, and "a\n\n" gives
// {"a", ""}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Puts a line feed after every line, so Join(Lines(t)) gives back t for any t that ends in a line
// feed.
std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Ends every line with CR LF, the last one included.
std::string Crlf(const std::string& text) {
    std::string crlf;
    for (const std::string& line : Lines(text)) {
        crlf += line + "\r\n";
    }
    return crlf;
}

// Base64 never decodes to more bytes than it has characters, so line.size() bytes are enough. The
// ignore argument is null, so a stray space makes decoding fail, and the failure shows up as an
// expectation.
std::vector<uint8_t> Decode(const std::string& line) {
    std::vector<uint8_t> bytes(line.size());
    size_t length = 0;
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    return bytes;
}

// sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
// string is sized with it and then shrunk by one; 42 bytes give 57, then 56 characters.
std::string Encode(const std::vector<uint8_t>& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

// `text` with the Base64 line `line` (0-based) decoded, changed and encoded.
template <typename Change>
std::string WithBytes(const std::string& text, size_t line, Change change) {
    // Decoding and encoding again keeps the line valid Base64, so the parser is exercised on its
    // checks of the bytes rather than on its Base64 check.
    std::vector<std::string> lines = Lines(text);
    std::vector<uint8_t> bytes = Decode(lines.at(line));
    change(bytes);
    lines[line] = Encode(bytes);
    return Join(lines);
}

// Puts the replacement in as is, so it can make a line that is not Base64; at() throws for a line
// past the end.
std::string WithLine(const std::string& text, size_t line, const std::string& replacement) {
    std::vector<std::string> lines = Lines(text);
    lines.at(line) = replacement;
    return Join(lines);
}

// Only the first occurrence changes. A missing pattern fails the expectation and returns the text
// unchanged, so the case still runs.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A parse failure is recorded with its reason; the caller still gets the key object, whatever it
// then holds.
minisign::PublicKey PublicOf(const std::string& text) {
    minisign::PublicKey key;
    std::string why;
    EXPECT_TRUE(minisign::ParsePublicKey(text, key, why)) << why;
    return key;
}

minisign::Signature SignatureOf(const std::string& text) {
    minisign::Signature signature;
    std::string why;
    EXPECT_TRUE(minisign::ParseSignature(text, signature, why)) << why;
    return signature;
}

// The string's size leaves out the NUL of a C literal such as kMessage, so only the visible
// characters are verified.
Verdict VerifyText(const minisign::PublicKey& key, const minisign::Signature& signature,
                   const std::string& data) {
    return minisign::Verify(key, signature, reinterpret_cast<const uint8_t*>(data.data()),
                            data.size());
}

// Parses the tool's own files and checks that formatting gives back the exact same text.
TEST(MinisignFormat, ToolFilesParseAndComeBackByteForByte) {
    const minisign::PublicKey a = PublicOf(kToolPublicA);
    EXPECT_EQ(minisign::KeyIdText(a.id), "9E62D4C1A7E4E8F");
    EXPECT_EQ(minisign::FormatPublicKey(a), kToolPublicA);
    const minisign::PublicKey c = PublicOf(kToolPublicC);
    EXPECT_EQ(minisign::KeyIdText(c.id), "D30BCEED0949A45D");
    EXPECT_EQ(minisign::FormatPublicKey(c), kToolPublicC);

    // A key as `minisign -G -W` writes it is written back unchanged.
    minisign::SecretKey secret;
    std::string why;
    ASSERT_TRUE(minisign::ParseSecretKey(kToolSecretA, secret, why)) << why;
    EXPECT_EQ(secret.id, a.id);
    // libsodium's Ed25519 secret key is the 32-byte seed followed by the public key, so its second
    // half must equal key A's public bytes.
    EXPECT_TRUE(std::equal(a.key.begin(), a.key.end(), secret.key.begin() + 32));
    EXPECT_EQ(minisign::FormatSecretKey(secret), kToolSecretA);

    // A key with the tool's own nonzero checksum is accepted.
    ASSERT_TRUE(minisign::ParseSecretKey(kToolSecretC, secret, why)) << why;
    EXPECT_EQ(secret.id, c.id);

    // Comparing the pointer tells which of the two literals is in hand, since the loop runs over
    // those same pointers.
    for (const char* text : {kToolSignatureED, kToolSignatureEd}) {
        const minisign::Signature signature = SignatureOf(text);
        EXPECT_EQ(signature.prehashed, text == kToolSignatureED);
        EXPECT_EQ(signature.id, c.id);
        EXPECT_EQ(signature.untrustedComment, "signature from minisign secret key");
        EXPECT_EQ(minisign::FormatSignature(signature), text);
    }
    EXPECT_EQ(SignatureOf(kToolSignatureED).trustedComment, "model=IOBoard16 build=4711");
}

// The three variants are CR LF throughout, no final line feed, and CR LF without the final CR LF.
// Each must give the same comment and still verify, so line endings never become part of the
// trusted comment.
TEST(MinisignFormat, CrLfLinesAndAMissingFinalLineFeed) {
    const std::string text = kToolSignatureED;
    const std::string crlf = Crlf(text);
    const std::string unterminated = text.substr(0, text.size() - 1);
    for (const std::string& variant : {crlf, unterminated, crlf.substr(0, crlf.size() - 2)}) {
        const minisign::Signature signature = SignatureOf(variant);
        EXPECT_EQ(signature.trustedComment, "model=IOBoard16 build=4711");
        EXPECT_EQ(VerifyText(PublicOf(kToolPublicC), signature, kMessage), Verdict::Valid);
    }
    const std::string pub = kToolPublicC;
    // The key id read from the key must not depend on its line endings either.
    EXPECT_EQ(PublicOf(Crlf(pub)).id, PublicOf(pub).id);
    EXPECT_EQ(PublicOf(pub.substr(0, pub.size() - 1)).id, PublicOf(pub).id);
    minisign::SecretKey secret;
    std::string why;
    const std::string key = kToolSecretA;
    // A secret key without its final line feed must parse too.
    EXPECT_TRUE(minisign::ParseSecretKey(key.substr(0, key.size() - 1), secret, why)) << why;
}

// Selects which parser a malformed case is given to.
enum class Form { Public, Secret, Sig };

struct Malformed {
    const char* name;
    Form form;
    std::string text;
    // A fragment looked for inside the parser's reason, not the whole reason.
    const char* reason;  // a part of the sentence that says why
};

// For each case, parsing must fail, must leave its output unchanged, and must give a reason that
// contains the fragment.
TEST(MinisignFormat, MalformedTextsAreRefusedWithAReason) {
    const std::string pub = kToolPublicC;
    const std::string key = kToolSecretA;
    const std::string sig = kToolSignatureED;
    const std::vector<Malformed> cases = {
        {"empty public key", Form::Public, "", "has 0 lines where a public key has 2"},
        {"public key, one line", Form::Public, Lines(pub)[1] + "\n", "has 1 line where"},
        {"public key, a blank third line", Form::Public, pub + "\n", "has 3 lines"},
        {"public key, capital U", Form::Public, Replace(pub, "untrusted", "Untrusted"),
         "does not begin line 1 with \"untrusted comment:\""},
        {"public key, no space after the colon", Form::Public,
         Replace(pub, "comment: ", "comment:"), "does not begin line 1"},
        {"public key, a space in the Base64", Form::Public, WithLine(pub, 1, " " + Lines(pub)[1]),
         "valid Base64 on line 2"},
        {"public key, Base64 cut short", Form::Public,
         WithLine(pub, 1, Lines(pub)[1].substr(0, 55)), "valid Base64 on line 2"},
        {"public key, 41 bytes", Form::Public,
         WithBytes(pub, 1, [](std::vector<uint8_t>& b) { b.pop_back(); }),
         "holds 41 bytes on line 2 where a public key holds 42"},
        {"public key, 43 bytes", Form::Public,
         WithBytes(pub, 1, [](std::vector<uint8_t>& b) { b.push_back(0); }), "holds 43 bytes"},
        {"public key, algorithm ED", Form::Public,
         WithBytes(pub, 1, [](std::vector<uint8_t>& b) { b[1] = 'D'; }),
         "signature algorithm \"ED\""},
        {"public key, NUL in the comment", Form::Public,
         Replace(pub, "public key", std::string("public\0key", 10)), "control character on line 1"},
        {"public key, CR inside a line", Form::Public, Replace(pub, "public key", "public\rkey"),
         "control character on line 1"},

        {"secret key encrypted with a password", Form::Secret, kToolEncryptedC,
         "is encrypted with a password"},
        {"secret key, other key derivation", Form::Secret,
         WithBytes(key, 1, [](std::vector<uint8_t>& b) { b[2] = 'S'; }),
         "key derivation algorithm \"S\\x00\""},
        {"secret key, other checksum algorithm", Form::Secret,
         WithBytes(key, 1, [](std::vector<uint8_t>& b) { b[5] = '3'; }),
         "checksum algorithm \"B3\""},
        {"secret key, other signature algorithm", Form::Secret,
         WithBytes(key, 1, [](std::vector<uint8_t>& b) { b[0] = 'X'; }),
         "signature algorithm \"Xd\""},
        {"secret key, 157 bytes", Form::Secret,
         WithBytes(key, 1, [](std::vector<uint8_t>& b) { b.pop_back(); }),
         "holds 157 bytes on line 2 where a secret key holds 158"},
        {"secret key, checksum does not match", Form::Secret,
         WithBytes(kToolSecretC, 1, [](std::vector<uint8_t>& b) { b[157] ^= 1; }),
         "fails its checksum"},
        {"secret key, secret byte changed under a checksum", Form::Secret,
         WithBytes(kToolSecretC, 1, [](std::vector<uint8_t>& b) { b[70] ^= 1; }),
         "fails its checksum"},
        {"secret key, public half changed (no checksum)", Form::Secret,
         WithBytes(key, 1, [](std::vector<uint8_t>& b) { b[100] ^= 1; }),
         "does not belong to its secret seed"},
        {"secret key, three lines", Form::Secret, key + "trusted comment: x\n", "has 3 lines"},

        {"signature, padding missing", Form::Sig,
         WithLine(sig, 1, Lines(sig)[1].substr(0, Lines(sig)[1].size() - 1)),
         "valid Base64 on line 2"},
        {"signature, three lines", Form::Sig, Join({Lines(sig)[0], Lines(sig)[1], Lines(sig)[2]}),
         "has 3 lines where a signature has 4"},
        {"signature, a fifth line", Form::Sig, sig + "x\n", "has 5 lines"},
        {"signature, untrusted third line", Form::Sig,
         Replace(sig, "trusted comment: model", "untrusted comment: model"),
         "does not begin line 3 with \"trusted comment:\""},
        {"signature, algorithm EE", Form::Sig,
         WithBytes(sig, 1, [](std::vector<uint8_t>& b) { b[1] = 'E'; }),
         "signature algorithm \"EE\""},
        {"signature, 73 bytes", Form::Sig,
         WithBytes(sig, 1, [](std::vector<uint8_t>& b) { b.pop_back(); }),
         "holds 73 bytes on line 2 where a signature holds 74"},
        {"signature, global signature of 65 bytes", Form::Sig,
         WithBytes(sig, 3, [](std::vector<uint8_t>& b) { b.push_back(0); }),
         "holds 65 bytes on line 4 where a global signature holds 64"},
        {"signature, global signature not Base64", Form::Sig, WithLine(sig, 3, "!!!!"),
         "valid Base64 on line 4"},
        {"signature, empty global signature", Form::Sig, WithLine(sig, 3, ""),
         "valid Base64 on line 4"},
    };
    // SCOPED_TRACE attaches the case's name to any failure inside this iteration.
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        bool parsed = true;
        switch (c.form) {
            case Form::Public: {
                minisign::PublicKey key;
                // A sentinel id, so a parser that writes part of a key before refusing it is
                // caught.
                key.id.fill(0xAB);
                parsed = minisign::ParsePublicKey(c.text, key, why);
                EXPECT_EQ(key.id[0], 0xAB) << "a refused text changed the key";
                break;
            }
            case Form::Secret: {
                minisign::SecretKey key;
                parsed = minisign::ParseSecretKey(c.text, key, why);
                // A refused secret key must leave the id as default construction set it.
                EXPECT_EQ(key.id, minisign::KeyId{}) << "a refused text changed the key";
                break;
            }
            case Form::Sig: {
                minisign::Signature signature;
                parsed = minisign::ParseSignature(c.text, signature, why);
                // A refused signature must not keep a trusted comment.
                EXPECT_TRUE(signature.trustedComment.empty());
                break;
            }
        }
        // A refused text must report failure, and its reason must contain the expected fragment.
        EXPECT_FALSE(parsed);
        EXPECT_NE(why.find(c.reason), std::string::npos) << "why: " << why;
    }
}

// The verdicts separate cases. OtherKey means the signature names another key id; BadSignature
// means the id matches but the key or the data does not; BadComment means the data signature holds
// but the global signature over the comment fails.
TEST(MinisignVerify, ToolSignaturesPrehashedAndLegacy) {
    const minisign::PublicKey c = PublicOf(kToolPublicC);
    const minisign::PublicKey a = PublicOf(kToolPublicA);
    // Key A's bytes under key C's id: the id matches, the key does not.
    minisign::PublicKey impostor = a;
    // Key A's bytes under key C's id: the id check passes, so only the signature check can reject
    // it.
    impostor.id = c.id;
    std::string changed = kMessage;
    // Flips the lowest bit of the fourth character, one bit of difference.
    changed[3] ^= 0x01;
    for (const char* text : {kToolSignatureED, kToolSignatureEd}) {
        SCOPED_TRACE(text == kToolSignatureED ? "prehashed" : "legacy");
        const minisign::Signature good = SignatureOf(text);
        EXPECT_EQ(VerifyText(c, good, kMessage), Verdict::Valid);
        EXPECT_EQ(VerifyText(a, good, kMessage), Verdict::OtherKey);
        EXPECT_EQ(VerifyText(impostor, good, kMessage), Verdict::BadSignature);
        EXPECT_EQ(VerifyText(c, good, changed), Verdict::BadSignature);
        // A byte appended to the message or an empty message must fail as well.
        EXPECT_EQ(VerifyText(c, good, std::string(kMessage) + "x"), Verdict::BadSignature);
        EXPECT_EQ(VerifyText(c, good, ""), Verdict::BadSignature);

        // Flipping the prehashed flag checks the signature against the other form of the data, so
        // it must fail.
        minisign::Signature other = good;
        other.prehashed = !good.prehashed;
        EXPECT_EQ(VerifyText(c, other, kMessage), Verdict::BadSignature);

        // The comment is covered by the global signature only.
        other = SignatureOf(Replace(text, "build=4711", "build=4712"));
        EXPECT_EQ(VerifyText(c, other, kMessage), Verdict::BadComment);
        other = SignatureOf(Replace(text, "build=4711", "build=4711 "));
        EXPECT_EQ(VerifyText(c, other, kMessage), Verdict::BadComment);
        other = good;
        other.globalSignature[10] ^= 0x40;
        EXPECT_EQ(VerifyText(c, other, kMessage), Verdict::BadComment);
        // The untrusted comment is not signed.
        other = SignatureOf(Replace(text, "from minisign", "from someone"));
        EXPECT_EQ(VerifyText(c, other, kMessage), Verdict::Valid);
    }
}

// Signs here with a generated key and verifies the result.
TEST(MinisignSign, SignaturesMadeHereVerify) {
    minisign::PublicKey publicKey;
    minisign::SecretKey secretKey;
    std::string why;
    ASSERT_TRUE(minisign::GenerateKeyPair(publicKey, secretKey, why)) << why;
    EXPECT_EQ(publicKey.id, secretKey.id);

    // Through the text forms, as files carry them.
    minisign::SecretKey reread;
    // The secret key goes through its text form and back, as a key file would carry it, before it
    // is used to sign.
    ASSERT_TRUE(minisign::ParseSecretKey(minisign::FormatSecretKey(secretKey), reread, why)) << why;
    const minisign::PublicKey pub = PublicOf(minisign::FormatPublicKey(publicKey));

    // 100000 bytes that do not repeat a short pattern, well past any single small buffer.
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    minisign::Signature made;
    ASSERT_TRUE(minisign::Sign(reread, data.data(), data.size(), "model=HubPro8 build=5000",
                               "signature from a test", made, why))
        << why;
    // Signatures made here are prehashed.
    EXPECT_TRUE(made.prehashed);
    const minisign::Signature signature = SignatureOf(minisign::FormatSignature(made));
    EXPECT_EQ(signature.trustedComment, "model=HubPro8 build=5000");
    EXPECT_EQ(minisign::Verify(pub, signature, data.data(), data.size()), Verdict::Valid);
    // Flipping the top bit of the last byte must break the signature.
    data[data.size() - 1] ^= 0x80;
    EXPECT_EQ(minisign::Verify(pub, signature, data.data(), data.size()), Verdict::BadSignature);
    EXPECT_EQ(minisign::Verify(PublicOf(kToolPublicA), signature, data.data(), data.size()),
              Verdict::OtherKey);

    // The tool's key with its checksum signs for its public key; so does an
    // empty file.
    ASSERT_TRUE(minisign::ParseSecretKey(kToolSecretC, reread, why)) << why;
    // Empty data, passed as a null pointer with length 0, and empty comments still sign and
    // verify.
    ASSERT_TRUE(minisign::Sign(reread, nullptr, 0, "", "", made, why)) << why;
    EXPECT_EQ(minisign::Verify(PublicOf(kToolPublicC), made, nullptr, 0), Verdict::Valid);

    // A comment that would break the file's lines is refused.
    for (const std::string& comment : {std::string("a\nb"), std::string("a\rb"),
                                       std::string("a\0b", 3), std::string(2000, 'x')}) {
        EXPECT_FALSE(minisign::Sign(reread, nullptr, 0, comment, "", made, why));
        EXPECT_FALSE(why.empty());
    }
}

// A private directory, removed with its files.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/trust_minisign.XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    // Removal is checked, and skipped when mkdtemp failed and the path is empty.
    ~TempDir() {
        if (!path_.empty()) {
            const std::string command = "rm -rf '" + path_ + "'";
            EXPECT_EQ(system(command.c_str()), 0);
        }
    }
    const std::string& path() const { return path_; }
    // Builds a path inside the directory, as in dir / "c.pub".
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& text) {
    // Binary mode, so the bytes land exactly as given, CR included.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reading functions put the file's path in their reasons and record it as the key's source.
// They refuse a file over 64 KiB (this one is about 70000 bytes), a file that does not exist, a
// directory, and an encrypted key.
TEST(MinisignFiles, ReadingFilesNamesThemAndCapsTheirSize) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    WriteFile(dir / "c.pub", kToolPublicC);
    minisign::PublicKey key;
    std::string why;
    ASSERT_TRUE(minisign::ReadPublicKey(dir / "c.pub", key, why)) << why;
    EXPECT_EQ(key.source, dir / "c.pub");
    EXPECT_EQ(key.id, PublicOf(kToolPublicC).id);

    WriteFile(dir / "big.minisig", std::string(kToolSignatureED) + std::string(70000, 'x'));
    WriteFile(dir / "bad.key", kToolEncryptedC);
    minisign::Signature signature;
    minisign::SecretKey secret;
    EXPECT_FALSE(minisign::ReadSignature(dir / "big.minisig", signature, why));
    EXPECT_NE(why.find(dir / "big.minisig" + " is larger than 64 KiB"), std::string::npos) << why;
    EXPECT_FALSE(minisign::ReadSignature(dir / "none.minisig", signature, why));
    EXPECT_NE(why.find(dir / "none.minisig" + " cannot be read"), std::string::npos) << why;
    EXPECT_FALSE(minisign::ReadSecretKey(dir.path(), secret, why));
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
    EXPECT_FALSE(minisign::ReadSecretKey(dir / "bad.key", secret, why));
    EXPECT_NE(why.find(dir / "bad.key" + " is encrypted"), std::string::npos) << why;
}

// --- with the real tool ---------------------------------------------------------

bool HaveTool() {
    // `command -v` exits with status 0 only when the tool is found on the PATH.
    return system("command -v minisign >/dev/null 2>&1") == 0;
}

class MinisignTool : public ::testing::Test {
  protected:
    // Skips the tests when the tool is absent; otherwise writes the message that every tool test
    // signs or verifies.
    void SetUp() override {
        if (!HaveTool()) {
            GTEST_SKIP() << "minisign is not installed";
        }
        ASSERT_FALSE(dir_.path().empty());
        WriteFile(dir_ / "file", kMessage);
    }
    // The tool's output and errors from the last command, merged into one file.
    std::string Output() { return ReadFile(dir_ / "tool.out"); }
    // Runs a shell command in the directory with no terminal input (so the
    // tool never waits for a password); true on status 0.
    bool Tool(const std::string& command) {
        // timeout 60 ends a tool that hangs, so the test fails instead of waiting forever.
        const std::string line = "cd '" + dir_.path() + "' && timeout 60 " + command +
                                 " </dev/null >'" + (dir_ / "tool.out") + "' 2>&1";
        return system(line.c_str()) == 0;
    }

    TempDir dir_;
};

// A key made by the tool without a password (-W) must be formatted back byte for byte, both
// halves.
TEST_F(MinisignTool, ItsKeysComeBackByteForByte) {
    ASSERT_TRUE(Tool("minisign -G -W -p t.pub -s t.key")) << Output();
    const std::string pubText = ReadFile(dir_ / "t.pub");
    const std::string keyText = ReadFile(dir_ / "t.key");
    const minisign::PublicKey pub = PublicOf(pubText);
    minisign::SecretKey secret;
    std::string why;
    ASSERT_TRUE(minisign::ParseSecretKey(keyText, secret, why)) << why;
    EXPECT_EQ(minisign::FormatPublicKey(pub), pubText);
    EXPECT_EQ(minisign::FormatSecretKey(secret), keyText);
}

// The tool verifies a signature made here and prints its trusted comment.
TEST_F(MinisignTool, ItAcceptsSignaturesMadeHere) {
    ASSERT_TRUE(Tool("minisign -G -W -p t.pub -s t.key")) << Output();
    minisign::SecretKey secret;
    std::string why;
    ASSERT_TRUE(minisign::ReadSecretKey(dir_ / "t.key", secret, why)) << why;
    minisign::Signature signature;
    ASSERT_TRUE(minisign::Sign(secret, reinterpret_cast<const uint8_t*>(kMessage), strlen(kMessage),
                               "model=IOBoard16 build=4711", "signature from a test", signature,
                               why))
        << why;
    WriteFile(dir_ / "file.minisig", minisign::FormatSignature(signature));
    ASSERT_TRUE(Tool("minisign -V -p t.pub -m file")) << Output();
    EXPECT_NE(Output().find("Trusted comment: model=IOBoard16 build=4711"), std::string::npos)
        << Output();

    // And it refuses it once the comment is altered.
    signature.trustedComment = "model=IOBoard16 build=4712";
    WriteFile(dir_ / "file.minisig", minisign::FormatSignature(signature));
    EXPECT_FALSE(Tool("minisign -V -p t.pub -m file")) << Output();
}

// Keys made here are given to the tool, which signs in both forms. Each pass overwrites
// file.minisig, and the result must verify here and be rejected for a changed message or another
// key.
TEST_F(MinisignTool, ItsSignaturesWithKeysMadeHereVerify) {
    minisign::PublicKey pub;
    minisign::SecretKey secret;
    std::string why;
    ASSERT_TRUE(minisign::GenerateKeyPair(pub, secret, why)) << why;
    WriteFile(dir_ / "h.pub", minisign::FormatPublicKey(pub));
    WriteFile(dir_ / "h.key", minisign::FormatSecretKey(secret));
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        ASSERT_TRUE(Tool(std::string("minisign -S ") + (legacy ? "-l " : "") +
                         "-s h.key -m file -t 'signed by the tool'"))
            << Output();
        minisign::Signature signature;
        ASSERT_TRUE(minisign::ReadSignature(dir_ / "file.minisig", signature, why)) << why;
        EXPECT_EQ(signature.prehashed, !legacy);
        EXPECT_EQ(signature.trustedComment, "signed by the tool");
        EXPECT_EQ(VerifyText(pub, signature, kMessage), Verdict::Valid);
        EXPECT_EQ(VerifyText(pub, signature, "firmware imagE\n"), Verdict::BadSignature);
        EXPECT_EQ(VerifyText(PublicOf(kToolPublicC), signature, kMessage), Verdict::OtherKey);
    }
}

}  // namespace
