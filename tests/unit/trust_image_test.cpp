// Whether a firmware image may be trusted: the signed comment's form, each
// way a signature can fail to vouch for an image, and which key files count
// as installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/trust/ImageCheck.h"
#include "app/trust/Minisign.h"
#include "app/trust/TrustedKeys.h"

namespace {

// Bundles both halves of a pair so one helper call serves a test; the tests name the signer in
// expected reasons through publicKey.id.
struct KeyPair {
    minisign::PublicKey publicKey;
    minisign::SecretKey secretKey;
};

// A failed generation is recorded as a non-fatal expectation carrying the library's reason, and
// the test goes on with whatever the pair then holds.
KeyPair NewKeys() {
    KeyPair pair;
    std::string why;
    EXPECT_TRUE(minisign::GenerateKeyPair(pair.publicKey, pair.secretKey, why)) << why;
    return pair;
}

// Returns the signature in the text form a .minisig file holds, with the given trusted comment and
// "test" as the untrusted comment; a signing failure is reported but still formatted.
std::string SignText(const KeyPair& keys, const std::vector<uint8_t>& data,
                     const std::string& comment) {
    minisign::Signature signature;
    std::string why;
    EXPECT_TRUE(
        minisign::Sign(keys.secretKey, data.data(), data.size(), comment, "test", signature, why))
        << why;
    return minisign::FormatSignature(signature);
}

// A directory of its own, removed with the fixture.
class TempDir {
  public:
    // mkdtemp fills in the XXXXXX inside the buffer, so the path is copied from it afterwards; if
    // creation fails, path stays empty.
    TempDir() {
        char pattern[] = "/tmp/trust_image_XXXXXX";
        path = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    // The result of the removal is ignored, so a directory that cannot be removed does not fail a
    // test.
    ~TempDir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
    // Creates or truncates the file; a failed write is not reported here.
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(path + "/" + name) << text;
    }
    std::string path;
};

}  // namespace

// Only the model-then-build order is accepted. The model is everything between "model=" and "
// build=", spaces included. The build must be decimal digits that fit in 32 bits (4294967295
// passes, 4294967296 does not). Text after the build, separated by a space, is allowed.
TEST(trust_image, FirmwareCommentForm) {
    const struct {
        const char* comment;
        bool ok;
        const char* model;
        unsigned build;
    } cases[] = {
        {"model=ThermoLog6 build=4800", true, "ThermoLog6", 4800},
        {"model=Hub Pro 8 build=12", true, "Hub Pro 8", 12},
        {"model=ThermoLog6 build=4800 timestamp:1700000000", true, "ThermoLog6", 4800},
        {"model=ThermoLog6 build=4294967295", true, "ThermoLog6", 4294967295u},
        {"model=ThermoLog6 build=4294967296", false, "", 0},
        {"model=ThermoLog6 build=48a0", false, "", 0},
        {"model=ThermoLog6 build=", false, "", 0},
        {"model= build=4800", false, "", 0},
        {"build=4800 model=ThermoLog6", false, "", 0},
        {"timestamp:1700000000\tfile:4800.bird", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        // Sentinel values, so a refused comment can be checked to leave both outputs untouched.
        std::string model = "unchanged";
        unsigned build = 7;
        EXPECT_EQ(ParseFirmwareComment(c.comment, model, build), c.ok) << c.comment;
        if (c.ok) {
            EXPECT_EQ(model, c.model) << c.comment;
            EXPECT_EQ(build, c.build) << c.comment;
        } else {
            EXPECT_EQ(model, "unchanged") << c.comment;
            EXPECT_EQ(build, 7u) << c.comment;
        }
    }
}

TEST(trust_image, EachWayASignatureFailsToVouch) {
    const KeyPair vendor = NewKeys();
    const KeyPair stranger = NewKeys();
    TempDir dir;
    dir.Write("vendor.pub", minisign::FormatPublicKey(vendor.publicKey));
    std::vector<std::string> problems;
    // The vendor's key must be the only key loaded, with no problems reported, before the cases
    // below mean anything.
    const TrustedKeys keys = TrustedKeys::LoadFrom({dir.path}, problems);
    ASSERT_TRUE(problems.empty());
    ASSERT_TRUE(keys.Installed());

    // One value repeated over 4096 bytes; the copy differs only in the lowest bit at offset 1234,
    // so only the data signature can tell them apart.
    const std::vector<uint8_t> image(4096, 0x5A);
    std::vector<uint8_t> changed = image;
    changed[1234] ^= 1;
    const std::string good = SignText(vendor, image, "model=ThermoLog6 build=4800");
    std::string altered = good;
    // Changes the build inside the signed comment without signing again; 10 is the length of
    // "build=4800". That case asks for build 4801, matching the altered text, so its failure must
    // come from the signature, not from the comparison.
    altered.replace(altered.find("build=4800"), 10, "build=4801");
    // The ids in text form, so the expected reasons can name the signing key.
    const std::string vendorId = minisign::KeyIdText(vendor.publicKey.id);
    const std::string strangerId = minisign::KeyIdText(stranger.publicKey.id);

    const struct {
        const char* what;
        // A reference, because each case shares image or changed rather than copying 4 KiB; both
        // outlive the loop.
        const std::vector<uint8_t>& bytes;
        std::string signature;
        const char* model;
        unsigned build;
        ImageCheck::Outcome outcome;
        std::string reason;
    } cases[] = {
        {"signed", image, good, "ThermoLog6", 4800, ImageCheck::Signed, ""},
        {"no signature", image, "", "ThermoLog6", 4800, ImageCheck::NoSignature,
         "it is not signed (no x.minisig)"},
        {"not a signature", image, "untrusted comment: x\nnot base64\n", "ThermoLog6", 4800,
         ImageCheck::Damaged, ""},
        {"another key", image, SignText(stranger, image, "model=ThermoLog6 build=4800"),
         "ThermoLog6", 4800, ImageCheck::UnknownKey,
         "it is signed by key " + strangerId + ", which is not a trusted key"},
        {"one byte changed", changed, good, "ThermoLog6", 4800, ImageCheck::Mismatch,
         "its signature by key " + vendorId + " does not match the file"},
        {"comment altered", image, altered, "ThermoLog6", 4801, ImageCheck::Mismatch,
         "the signed comment of x.minisig was altered"},
        {"another build", image, good, "ThermoLog6", 4711, ImageCheck::WrongComment,
         "its signature is for model ThermoLog6 build 4800, not model ThermoLog6 build 4711"},
        {"another model", image, good, "HubPro8", 4800, ImageCheck::WrongComment,
         "its signature is for model ThermoLog6 build 4800, not model HubPro8 build 4800"},
        {"a comment of another form", image, SignText(vendor, image, "timestamp:1 file:x"),
         "ThermoLog6", 4800, ImageCheck::WrongComment,
         "its signed comment \"timestamp:1 file:x\" does not name a model and build"},
    };
    // "x.minisig" is the name the reasons use for the signature file; model and build are what the
    // caller expects the signed comment to state.
    for (const auto& c : cases) {
        const ImageCheck check = CheckImage(keys, c.bytes.data(), c.bytes.size(), c.signature,
                                            "x.minisig", c.model, c.build);
        EXPECT_EQ(check.outcome, c.outcome) << c.what << ": " << check.reason;
        // Trusted() must hold exactly when the outcome is Signed, and for no other way of failing.
        EXPECT_EQ(check.Trusted(), c.outcome == ImageCheck::Signed) << c.what;
        // Cases with an empty reason check only the outcome.
        if (!c.reason.empty()) {
            EXPECT_EQ(check.reason, c.reason) << c.what;
        }
    }
}

TEST(trust_image, KeyFilesThatCountAsInstalled) {
    const KeyPair vendor = NewKeys();
    std::vector<std::string> problems;

    // A file that is not a key, together with a directory that does not exist, is neither a key
    // nor a problem, so no keys count as installed.
    TempDir empty;
    empty.Write("README", "keys go here\n");
    EXPECT_FALSE(
        TrustedKeys::LoadFrom({empty.path, empty.path + "/missing"}, problems).Installed());
    EXPECT_TRUE(problems.empty());

    // A damaged key file still means the owner wants firmware checked; it is
    // named, and trusts nothing.
    TempDir keysDir;
    // One good key and one damaged key file in the same directory.
    keysDir.Write("vendor.pub", minisign::FormatPublicKey(vendor.publicKey));
    keysDir.Write("broken.pub", "untrusted comment: minisign public key 0\nnot a key\n");
    const TrustedKeys keys = TrustedKeys::LoadFrom({keysDir.path}, problems);
    EXPECT_TRUE(keys.Installed());
    ASSERT_EQ(keys.Keys().size(), 1u);
    EXPECT_NE(keys.Find(vendor.publicKey.id), nullptr);
    ASSERT_EQ(problems.size(), 1u);
    // rfind at position 0 returns 0 only for a prefix match, so the problem must begin with the
    // file's path and this text.
    EXPECT_EQ(problems[0].rfind(keysDir.path + "/broken.pub: not a usable public key (", 0), 0u)
        << problems[0];

    problems.clear();
    TempDir onlyBroken;
    // An empty key file alone still counts as installed, with no usable key and one problem.
    onlyBroken.Write("broken.pub", "");
    const TrustedKeys none = TrustedKeys::LoadFrom({onlyBroken.path}, problems);
    EXPECT_TRUE(none.Installed());
    EXPECT_TRUE(none.Keys().empty());
    EXPECT_EQ(problems.size(), 1u);
}
