// The update server's answers to good and bad queries, the feature token and
// the faults that change an answer's text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "update-server/catalogue.h"
#include "update-server/faults.h"
#include "update-server/protocol.h"
#include "update-server/testing/bird_fixture.h"
#include "update-server/token.h"

namespace fx = update_server::testing;
using update_server::Answer;
using update_server::Catalogue;
using update_server::Protocol;

namespace {

const std::vector<uint8_t> kFile4711 = fx::UpdateFile("4711", "2.10.3", "", "ThermoLog6", 2000);

// Built on first call as a function-local static and shared by every test here. Three modules:
// 40F5849A has two features and no builds= list, and the expected answers give it both ThermoLog6
// builds. 0000ABCD is limited to build 4711 and has an empty feature list. 0000BEEF is model 5,
// which no build here matches, so it has nothing to offer.
const Catalogue& SampleCatalogue() {
    static const Catalogue catalogue = Catalogue::FromParts(
        "40F5849A model=17 fp=1,2,3,4 features=logging,alarms\n"
        "0000ABCD model=17 fp=A,B,C,D builds=4711 features=\n"
        "0000BEEF model=5 fp=5,5,5,5\n",
        {{"4711.bird", kFile4711},
         {"4712.bird", fx::UpdateFile("4712", "2.9.0", "", "ThermoLog6")},
         {"5000.bird", fx::UpdateFile("5000", "1.0.0", "", "HubPro8")}});
    return catalogue;
}

// Decodes standard and URL-alphabet Base64; fails on anything else.
bool Decode(const std::string& text, std::string& out) {
    // Only the standard alphabet is searched; URL characters are mapped onto it first, so both
    // forms decode alike, and a string mixing them is accepted too.
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    uint32_t bits = 0;
    int count = 0;
    // Trailing '=' padding is skipped by stopping after the last other character; for an empty
    // text, npos + 1 wraps to 0, so the loop would not run even without the early return.
    size_t end = text.find_last_not_of('=') + 1;
    if (text.empty()) {
        return true;
    }
    // Each character adds six bits, and whenever eight or more are held, the eight just above the
    // leftover count become a byte. Example "Zg": Z is 25 (bits 25, count 6), then g is 32 (bits
    // 1632, count 12, so count becomes 4 and the byte is 1632 >> 4 = 102, 'f'). The last four bits
    // are dropped. High bits shifted out of the 32-bit accumulator do no harm, since at most 13
    // live bits are ever needed.
    for (size_t i = 0; i < end; ++i) {
        char c = text[i] == '-' ? '+' : text[i] == '_' ? '/' : text[i];
        const size_t value = alphabet.find(c);
        // Any character outside both alphabets fails the decode, and so does an '=' that is not
        // part of the trailing padding.
        if (value == std::string::npos) {
            return false;
        }
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return true;
}

// Splits on '\n'. A final newline adds no empty element, so "ok\n4711\n" gives two lines, an empty
// body gives none, and text after the last newline still becomes a line.
std::vector<std::string> Lines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < body.size()) {
        const size_t end = body.find('\n', start);
        lines.push_back(body.substr(start, end - start));
        start = end == std::string::npos ? body.size() : end + 1;
    }
    return lines;
}

}  // namespace

TEST(update_server_protocol, AnswersEveryQuery) {
    const Protocol protocol(SampleCatalogue(), "key");
    // The fingerprint 1,2,3,4 of 40F5849A as the query carries it: each word as eight upper-case
    // hex digits, with the words joined by "%20".
    const std::string fp1234 = "00000001%2000000002%2000000003%2000000004";
    struct Case {
        std::string query;
        std::string body;
    };
    // Every accepted query lists its parameters in alphabetical order and ends each one with '&',
    // which is why fix and bird queries start with brief or bld rather than op.
    const Case cases[] = {
        {"op=hi&rv=2&", "ok\n"},
        {"op=qu&sn=40F5849A&", "ok\n4711\nThermoLog6\n"},
        {"op=builds&sn=40F5849A&", "ok\n4711;2.10.3\n4712;2.9.0\n"},
        {"op=builds&sn=0000ABCD&", "ok\n4711;2.10.3\n"},
        {"op=builds&sn=0000BEEF&", "ok\n"},
        {"brief=true&fp=" + fp1234 + "&op=fix&", "ok\n40F5849A\n4711\n"},
        {"brief=true&fp=0000000A%200000000B%200000000C%200000000D&op=fix&", "ok\n0000ABCD\n4711\n"},

        // The query's shape, as the client builds it.
        {"", "error no query\n"},
        {"op=hi&rv=2", "error query does not end with &\n"},
        {"op=hi&&rv=2&", "error empty parameter\n"},
        {"op=hi&rv&", "error malformed parameter rv\n"},
        {"=2&op=hi&", "error malformed parameter =2\n"},
        {"rv=2&op=hi&", "error parameters out of order: op after rv\n"},
        {"op=hi&op=hi&rv=2&", "error parameter op given twice\n"},
        {"rv=2&", "error missing parameter op\n"},
        {"op=hello&", "error unknown op hello\n"},
        {"op=qu&", "error missing parameter sn\n"},
        {"op=qu&sn=40F5849A&x=1&", "error unexpected parameter x\n"},
        {"op=hi&rv=3&", "error unsupported rv 3\n"},
        {"op=hi%20&rv=2&", "error unknown op hi%20\n"},

        // Serial numbers and builds.
        {"op=qu&sn=40f5849a&", "error malformed serial 40f5849a\n"},
        {"op=qu&sn=40F5849&", "error malformed serial 40F5849\n"},
        {"op=qu&sn=12345678&", "error unknown serial 12345678\n"},
        {"op=builds&sn=12345678&", "error unknown serial 12345678\n"},
        {"op=qu&sn=0000BEEF&", "error no builds for 0000BEEF\n"},
        {"bld=4712&fw=ThermoLog6&no_cal=false&op=bird&sn=0000ABCD&",
         "error build 4712 is not for 0000ABCD\n"},
        {"bld=5000&fw=ThermoLog6&no_cal=false&op=bird&sn=40F5849A&",
         "error build 5000 is not for 40F5849A\n"},
        {"bld=9999&fw=ThermoLog6&no_cal=false&op=bird&sn=40F5849A&", "error unknown build 9999\n"},
        {"bld=04711&fw=ThermoLog6&no_cal=false&op=bird&sn=40F5849A&",
         "error malformed build 04711\n"},
        {"bld=4294967296&fw=ThermoLog6&no_cal=false&op=bird&sn=40F5849A&",
         "error malformed build 4294967296\n"},
        {"bld=&fw=ThermoLog6&no_cal=false&op=bird&sn=40F5849A&", "error malformed build \n"},
        {"bld=4711&fw=HubPro8&no_cal=false&op=bird&sn=40F5849A&",
         "error unknown firmware HubPro8 for 40F5849A\n"},
        {"bld=4711&fw=ThermoLog6&no_cal=no&op=bird&sn=40F5849A&", "error unsupported no_cal no\n"},
        {"bld=4711&fw=ThermoLog6&op=bird&sn=40F5849A&", "error missing parameter no_cal\n"},

        // Fingerprints: four "%08X" words joined by "%20".
        {"brief=false&fp=" + fp1234 + "&op=fix&", "error unsupported brief false\n"},
        {"brief=true&fp=00000004%2000000003%2000000002%2000000001&op=fix&",
         "error unknown fingerprint 00000004%2000000003%2000000002%2000000001\n"},
        {"brief=true&fp=00000005%2000000005%2000000005%2000000005&op=fix&",
         "error no builds for 0000BEEF\n"},
        {"brief=true&fp=1%202%203%204&op=fix&", "error malformed fingerprint 1%202%203%204\n"},
        {"brief=true&fp=00000001 00000002 00000003 00000004&op=fix&",
         "error malformed fingerprint 00000001 00000002 00000003 00000004\n"},
        {"brief=true&fp=0000000a%200000000b%200000000c%200000000d&op=fix&",
         "error malformed fingerprint 0000000a%200000000b%200000000c%200000000d\n"},
        {"brief=true&fp=00000001%2000000002%2000000003&op=fix&",
         "error malformed fingerprint 00000001%2000000002%2000000003\n"},
        {"brief=true&fp=00000001%2000000002%2000000003%2000000004%20&op=fix&",
         "error malformed fingerprint 00000001%2000000002%2000000003%2000000004%20\n"},
        {"op=fix&", "error missing parameter brief\n"},

        {"json=true&op=ent_jwt&sn=40F5849A&", "error unsupported json true\n"},
        {"json=false&op=ent_jwt&sn=12345678&", "error unknown serial 12345678\n"},
    };
    // An answer counts as ok exactly when its body starts with "ok\n"; rfind with position 0 is a
    // prefix test. None of these answers may be flagged as a bird file, and that includes the
    // error answers to op=bird.
    for (const Case& c : cases) {
        const Answer answer = protocol.Handle(c.query);
        EXPECT_EQ(answer.body, c.body) << c.query;
        EXPECT_EQ(answer.ok, c.body.rfind("ok\n", 0) == 0) << c.query;
        EXPECT_FALSE(answer.birdFile) << c.query;
    }
}

// Both no_cal values must yield the same ok answer that carries the file.
TEST(update_server_protocol, BirdAnswerCarriesTheFileInBase64) {
    const Protocol protocol(SampleCatalogue(), "key");
    for (const char* noCal : {"false", "true"}) {
        const Answer answer = protocol.Handle(std::string("bld=4711&fw=ThermoLog6&no_cal=") +
                                              noCal + "&op=bird&sn=40F5849A&");
        ASSERT_TRUE(answer.ok) << answer.body;
        EXPECT_TRUE(answer.birdFile);
        EXPECT_EQ(answer.op, "bird");
        // Two lines are expected: "ok" and the file. A length that is a multiple of four, using
        // only the standard alphabet plus '=', means padded standard Base64, not the URL form used
        // for tokens.
        const std::vector<std::string> lines = Lines(answer.body);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].size() % 4, 0u);
        EXPECT_EQ(lines[1].find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        std::string decoded;
        ASSERT_TRUE(Decode(lines[1], decoded));
        // Decoding must give back exactly the bytes placed in the catalogue.
        EXPECT_EQ(std::vector<uint8_t>(decoded.begin(), decoded.end()), kFile4711);
    }
}

TEST(update_server_protocol, SignatureAnswerCarriesTheFileBesideTheBuild) {
    // mkdtemp overwrites the XXXXXX in place, so the array holds the created directory's name
    // afterwards; it returns null on failure.
    char pattern[] = "/tmp/update_server_protocol_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_EQ(mkdir((dir + "/builds").c_str(), 0700), 0);
    // The same layout Catalogue::Load reads: modules.txt with one serial per line, plus
    // builds/<number>.bird files. Only 4711 gets a .minisig beside it, so a sig query for 4712
    // fails.
    std::ofstream(dir + "/modules.txt") << "40F5849A model=17 builds=4711,4712\n"
                                        << "0000ABCD model=17 builds=4711\n";
    for (const auto& [name, bytes] :
         {std::make_pair("4711", kFile4711),
          std::make_pair("4712", fx::UpdateFile("4712", "2.9.0", "", "ThermoLog6"))}) {
        // Written in binary mode, so the file holds the bytes unchanged.
        std::ofstream(dir + "/builds/" + name + ".bird", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // Arbitrary text: the sig answer must decode back to exactly these bytes, newlines included.
    const std::string signature = "untrusted comment: a\nRWQ=\ntrusted comment: b\nc==\n";
    std::ofstream(dir + "/builds/4711.bird.minisig") << signature;
    const Catalogue catalogue = Catalogue::Load(dir);
    const Protocol protocol(catalogue, "key");

    const Answer answer = protocol.Handle("bld=4711&op=sig&sn=40F5849A&");
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.op, "sig");
    const std::vector<std::string> lines = Lines(answer.body);
    ASSERT_EQ(lines.size(), 2u);
    std::string decoded;
    ASSERT_TRUE(Decode(lines[1], decoded));
    EXPECT_EQ(decoded, signature);

    // A sig query needs a build that exists, is listed for the serial and has a signature file; it
    // takes bld, op and sn, and no fw.
    const struct {
        const char* query;
        const char* body;
    } failures[] = {
        {"bld=4712&op=sig&sn=40F5849A&", "error no signature for build 4712\n"},
        {"bld=4712&op=sig&sn=0000ABCD&", "error build 4712 is not for 0000ABCD\n"},
        {"bld=9999&op=sig&sn=40F5849A&", "error unknown build 9999\n"},
        {"bld=04711&op=sig&sn=40F5849A&", "error malformed build 04711\n"},
        {"op=sig&sn=40F5849A&", "error missing parameter bld\n"},
        {"bld=4711&fw=ThermoLog6&op=sig&sn=40F5849A&", "error unexpected parameter fw\n"},
    };
    for (const auto& c : failures) {
        const Answer failed = protocol.Handle(c.query);
        EXPECT_EQ(failed.body, c.body) << c.query;
        EXPECT_FALSE(failed.ok) << c.query;
    }
    EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

TEST(update_server_protocol, TokenIsSignedAndListsTheFeatures) {
    // The third argument supplies the time; fixing it makes the iat claim checkable.
    const Protocol protocol(SampleCatalogue(), "s3cret", [] { return std::time_t{1700000000}; });
    const struct {
        const char* serial;
        std::vector<std::string> features;
    } cases[] = {{"40F5849A", {"logging", "alarms"}}, {"0000ABCD", {}}};
    for (const auto& c : cases) {
        const Answer answer =
            protocol.Handle(std::string("json=false&op=ent_jwt&sn=") + c.serial + "&");
        ASSERT_TRUE(answer.ok) << answer.body;
        const std::vector<std::string> lines = Lines(answer.body);
        ASSERT_EQ(lines.size(), 2u);
        const std::string& token = lines[1];
        // A token has exactly three dot-separated parts; the absence of '+', '/' and '=' shows the
        // parts use the URL alphabet without padding.
        const size_t dot1 = token.find('.');
        const size_t dot2 = token.find('.', dot1 + 1);
        ASSERT_NE(dot2, std::string::npos) << token;
        ASSERT_EQ(token.find('.', dot2 + 1), std::string::npos) << token;
        EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << "not Base64url: " << token;

        std::string header, payload, signature;
        ASSERT_TRUE(Decode(token.substr(0, dot1), header));
        ASSERT_TRUE(Decode(token.substr(dot1 + 1, dot2 - dot1 - 1), payload));
        ASSERT_TRUE(Decode(token.substr(dot2 + 1), signature));
        // Parsed JSON is compared, so key order and spacing in the header do not matter.
        EXPECT_EQ(nlohmann::json::parse(header),
                  nlohmann::json::parse(R"({"alg":"HS256","typ":"JWT"})"));
        const nlohmann::json claims = nlohmann::json::parse(payload);
        EXPECT_EQ(claims.at("sn"), c.serial);
        EXPECT_EQ(claims.at("model"), 17);
        EXPECT_EQ(claims.at("features"), c.features);
        EXPECT_EQ(claims.at("iat"), 1700000000);
        // The signature is HMAC-SHA256 with the configured key over the header and payload exactly
        // as sent, up to the second dot; a different key must give a different signature.
        EXPECT_EQ(signature, update_server::HmacSha256("s3cret", token.substr(0, dot2)));
        EXPECT_NE(signature, update_server::HmacSha256("other", token.substr(0, dot2)));
    }

    const Protocol keyless(SampleCatalogue(), "");
    EXPECT_EQ(keyless.Handle("json=false&op=ent_jwt&sn=40F5849A&").body,
              "error no token key configured\n");
}

TEST(update_server_protocol, Base64AndHmacMatchTheirStandards) {
    // RFC 4648 section 10, and the URL alphabet without padding.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        // Base64 takes a pointer and a length and pads its output to a multiple of four
        // characters.
        EXPECT_EQ(
            update_server::Base64(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
            encoded);
    }
    // The first input encodes to only the two URL characters; "fo" loses the '=' that the padded
    // form in the table above gives it.
    EXPECT_EQ(update_server::Base64Url("\xfb\xff\xbf"), "-_-_");
    EXPECT_EQ(update_server::Base64Url("fo"), "Zm8");

    // RFC 4231 test case 2.
    std::string mac = update_server::HmacSha256("Jefe", "what do ya want for nothing?");
    std::string hex;
    // Each byte becomes two lower-case hex digits, high nibble first; for example, a byte 0x5b
    // gives "5" and then "b".
    for (const unsigned char byte : mac) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(update_server_protocol, FaultSwitches) {
    struct Case {
        const char* spec;
        const char* error;  // "" when accepted
    };
    // An empty error means the spec must be accepted; otherwise the message must contain the given
    // text. status=199 and status=600 are refused while 302 and 500 are accepted. slow takes 0
    // through 3600000 or "forever", but not -1, 3600001 or no value. Flag faults refuse any value,
    // and an unknown name is reported by name.
    const Case cases[] = {
        {"status=500", ""},
        {"status=302", ""},
        {"status=199", "status="},
        {"status=600", "status="},
        {"status=", "status="},
        {"status=5x", "status="},
        {"slow=0", ""},
        {"slow=3600000", ""},
        {"slow=forever", ""},
        {"slow=-1", "slow="},
        {"slow=3600001", "slow="},
        {"slow", "slow="},
        {"no-ok", ""},
        {"truncate", ""},
        {"redirect", ""},
        {"bad-base64", ""},
        {"no-ok=1", "takes no value"},
        {"crash", "unknown fault crash"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh Faults, so one accepted spec cannot affect the next.
        update_server::Faults faults;
        const std::string error = update_server::AddFault(faults, c.spec);
        if (*c.error == '\0') {
            EXPECT_EQ(error, "") << c.spec;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.spec << ": " << error;
        }
    }

    update_server::Faults faults;
    // With no op limit, a fault set applies to every op. Once "bird" is added, only bird matches;
    // the empty op no longer matches, and an unknown op name is refused.
    EXPECT_TRUE(faults.AppliesTo("hi"));
    EXPECT_EQ(update_server::AddFaultOp(faults, "bird"), "");
    EXPECT_NE(update_server::AddFaultOp(faults, "download"), "");
    EXPECT_TRUE(faults.AppliesTo("bird"));
    EXPECT_FALSE(faults.AppliesTo("hi"));
    EXPECT_FALSE(faults.AppliesTo(""));

    // The op of an answer is read from the query even when it is malformed,
    // so faults limited to one op hit its error answers too.
    const Protocol protocol(SampleCatalogue(), "key");
    // The op is still found when parameters are out of order, when an empty parameter appears, or
    // when the trailing '&' is missing; an empty value, or a name that merely ends in "op", gives
    // no op.
    EXPECT_EQ(protocol.Handle("op=bird&sn=x&").op, "bird");
    EXPECT_EQ(protocol.Handle("sn=x&op=qu&").op, "qu");
    EXPECT_EQ(protocol.Handle("bld=1&&op=bird").op, "bird");
    EXPECT_EQ(protocol.Handle("op=&").op, "");
    EXPECT_EQ(protocol.Handle("xop=hi&").op, "");

    // Text faults: a bird answer loses one Base64 character, "ok" becomes
    // "OK"; error answers stay as they are.
    update_server::AddFault(faults, "bad-base64");
    update_server::AddFault(faults, "no-ok");
    Answer bird = protocol.Handle("bld=4711&fw=ThermoLog6&no_cal=false&op=bird&sn=40F5849A&");
    const std::string good = Lines(bird.body)[1];
    update_server::ApplyBodyFaults(faults, bird);
    // bad-base64 removes the last character of the Base64 line, and no-ok replaces the first line.
    EXPECT_EQ(bird.body, "OK\n" + good.substr(0, good.size() - 1) + "\n");
    Answer hi = protocol.Handle("op=hi&rv=2&");
    update_server::ApplyBodyFaults(faults, hi);
    EXPECT_EQ(hi.body, "OK\n");
    Answer error = protocol.Handle("op=qu&sn=12345678&");
    update_server::ApplyBodyFaults(faults, error);
    EXPECT_EQ(error.body, "error unknown serial 12345678\n");

    // control-text: every text line but "ok" ends in an escape sequence; a
    // BIRD file is left as it is.
    update_server::Faults control;
    ASSERT_EQ(update_server::AddFault(control, "control-text"), "");
    Answer builds = protocol.Handle("op=builds&sn=40F5849A&");
    update_server::ApplyBodyFaults(control, builds);
    EXPECT_EQ(builds.body, "ok\n4711;2.10.3\x1b]0;owned\x07\n4712;2.9.0\x1b]0;owned\x07\n");
    Answer unknown = protocol.Handle("op=qu&sn=12345678&");
    update_server::ApplyBodyFaults(control, unknown);
    EXPECT_EQ(unknown.body, "error unknown serial 12345678\x1b]0;owned\x07\n");
    // The bird answer must come through unchanged under control-text.
    Answer file = protocol.Handle("bld=4711&fw=ThermoLog6&no_cal=false&op=bird&sn=40F5849A&");
    const std::string plain = file.body;
    update_server::ApplyBodyFaults(control, file);
    EXPECT_EQ(file.body, plain);
}
