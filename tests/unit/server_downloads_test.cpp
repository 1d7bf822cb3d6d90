// Downloads into the store and the catalogue operations of the Updater,
// against a tiny in-test server that answers like the update server and can
// be told to deliver anything as the file: what is shown, what is requested,
// and what the store holds afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/Updater.h"
#include "app/server/Base64.h"
#include "app/store/KeyValueStore.h"
#include "server_support.h"
#include "update-server/testing/bird_fixture.h"

namespace fs = std::filesystem;

namespace {

using server_test::Ok;
using server_test::QueryValue;
using server_test::Reply;
using server_test::TinyServer;
using Builds = std::map<std::string, std::string>;
using Texts = std::vector<std::string>;

// Records messages and every spinner call.
class Display : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool active, const char* label) override {
        spinner.emplace_back(active, label != nullptr ? label : "<null>");
    }
    void info_message(const char* text) override { infos.push_back(text); }
    void error_message(const char* text) override { errors.push_back(text); }

    Texts infos;
    Texts errors;
    std::vector<std::pair<bool, std::string>> spinner;
};

std::string Base64(const std::vector<uint8_t>& bytes) {
    size_t length = 0;
    char* text = base64_encode(bytes.data(), bytes.size(), &length);
    std::string result(text, length);
    free(text);
    return result;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A store in a fresh temporary directory and a server that knows module
// 40F5849A with builds 4711 (latest) and 4712. `bird` answers the file
// request; by default the real file of the requested build.
class Downloads : public ::testing::Test {
  protected:
    // Members are built in declaration order, not in the order of this list: mutex, files and bird
    // exist before the server can call Answer on its thread, and display exists before updater
    // receives it. The directory name joins the process id and the test name, so separate runs and
    // separate tests never share a store.
    Downloads()
        : root(fs::temp_directory_path() /
               ("server_downloads." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())),
          server([this](const std::string& target) { return Answer(target); }),
          url(server.Url()),
          updater(url.c_str(), root.c_str(), display) {
        // Clears anything left behind by an earlier run that used the same process id and test
        // name.
        fs::remove_all(root);
        fs::create_directories(root);
        // These two builds and versions must agree with the "builds" answer in Answer. The payload
        // sizes only give the two files different lengths.
        AddFile("4711", "2.10.3", 3000);
        AddFile("4712", "2.9.0", 100);
        // The default file answer is "ok", then the Base64 of the requested build's file, each on
        // its own line. It runs inside Answer, which holds the mutex, so FileText needs no lock of
        // its own.
        SetBird([this](const std::string& target) { return Ok("ok\n" + FileText(target) + "\n"); });
    }

    // The server's thread reads what the test sets: both under the mutex.
    void AddFile(const std::string& build, const std::string& version, size_t payload) {
        std::lock_guard<std::mutex> lock(mutex);
        // An existing entry for the same build is replaced, which lets a test swap in a different
        // file.
        files[build] =
            update_server::testing::UpdateFile(build, version, "", "ThermoLog6", payload);
    }
    std::vector<uint8_t> File(const std::string& build) {
        std::lock_guard<std::mutex> lock(mutex);
        // The vector is returned as a copy, made under the lock. An unknown build is inserted as
        // an empty file, not reported.
        return files[build];
    }
    void SetBird(std::function<Reply(const std::string&)> answer) {
        std::lock_guard<std::mutex> lock(mutex);
        // Answer holds the same lock while it calls bird, so a replacement can never take effect
        // in the middle of an answer.
        bird = std::move(answer);
    }
    // Called by `bird` answers, with the mutex held.
    std::string FileText(const std::string& target) {
        // Takes the build from the request's bld parameter. An unknown build encodes an empty
        // vector.
        return Base64(files[QueryValue(target, "bld")]);
    }
    ~Downloads() override { fs::remove_all(root); }

    // The lock is held for the whole answer, bird included. The mutex is not recursive, so a bird
    // answer that calls File, AddFile or SetBird would deadlock. Only "hi" and "fix" are answered
    // without checking the serial.
    Reply Answer(const std::string& target) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string op = QueryValue(target, "op");
        const std::string sn = QueryValue(target, "sn");
        if (op == "hi") {
            return Ok("ok\n");
        }
        if (op == "fix") {
            // A recovery lookup. The fingerprint words 1, 2, 3 and 4 arrive as eight-digit hex
            // joined by URL-encoded spaces. A match names module 40F5849A and build 4712.
            return QueryValue(target, "fp") == "00000001%2000000002%2000000003%2000000004"
                       ? Ok("ok\n40F5849A\n4712\n")
                       : Ok("error unknown fingerprint\n");
        }
        // Every remaining op is tied to the one known module; for example, sn=0000BEEF gets "error
        // unknown serial 0000BEEF".
        if (sn != "40F5849A") {
            return Ok("error unknown serial " + sn + "\n");
        }
        if (op == "qu") {
            // Names the latest build and the firmware name. The firmware name reappears as fw= in
            // the file request.
            return Ok("ok\n4711\nThermoLog6\n");
        }
        if (op == "builds") {
            // One "build;version" line per build, which Get_BuildList turns into a map.
            return Ok("ok\n4711;2.10.3\n4712;2.9.0\n");
        }
        if (op == "bird") {
            return bird(target);
        }
        if (op == "ent_jwt") {
            return Ok("ok\nhh.pp.ss\n");
        }
        return Ok("error unknown op\n");
    }

    fs::path ModuleDir() const { return root / "40F5849A"; }
    // Opens the module's .settings file fresh on each call, so it sees what the Updater last
    // wrote. "<missing>" marks a key that is absent.
    std::string Record(const char* key) const {
        KeyValueStore record((ModuleDir() / ".settings").c_str());
        return record.GetString(key, "<missing>");
    }
    // The op of every request the server received, in the order they arrived.
    Texts Ops() {
        Texts ops;
        for (const std::string& target : server.Targets()) {
            ops.push_back(QueryValue(target, "op"));
        }
        return ops;
    }
    // Counts only .bird files, so .settings is ignored. Returns an empty list when the module
    // directory does not exist.
    std::vector<std::string> BirdFilesInStore() const {
        std::vector<std::string> names;
        if (fs::exists(ModuleDir())) {
            for (const auto& entry : fs::directory_iterator(ModuleDir())) {
                if (entry.path().extension() == ".bird") {
                    names.push_back(entry.path().filename());
                }
            }
        }
        return names;
    }

    // Declaration order is load-bearing: see the constructor. Destruction runs in reverse, so
    // updater goes before the server it talks to.
    fs::path root;
    std::mutex mutex;
    std::map<std::string, std::vector<uint8_t>> files;
    std::function<Reply(const std::string&)> bird;
    TinyServer server;
    std::string url;
    Display display;
    Updater updater;
};

TEST_F(Downloads, LatestBuildIsStoredAndRecorded) {
    // An empty build text means the latest build, which "qu" names as 4711.
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "", false, false), 4711u);
    EXPECT_EQ(display.infos, (Texts{"Retrieving build 4711", "Validating build 4711 with server",
                                    "Build 4711 is valid"}));
    EXPECT_TRUE(display.errors.empty());
    EXPECT_EQ(Ops(), (Texts{"hi", "qu", "builds", "bird"}));
    // The query parameters appear sorted by name, and the target ends with a trailing "&".
    EXPECT_EQ(server.Targets().back(),
              "/cgi/u?bld=4711&fw=ThermoLog6&no_cal=false&op=bird&sn=40F5849A&");

    const std::vector<uint8_t> file = File("4711");
    EXPECT_EQ(ReadFile(ModuleDir() / "4711.bird"), std::string(file.begin(), file.end()));
    EXPECT_EQ(Record("LATEST_DOWNLOAD"), "4711.bird");
    // The date record must be exactly 24 characters with no newline left on it.
    const std::string date = Record("LAST_DOWNLOAD_DATE");
    EXPECT_EQ(date.size(), 24u) << date;  // "Wed Jun 30 21:49:08 1993"
    EXPECT_EQ(date.find('\n'), std::string::npos);
}

TEST_F(Downloads, BuildTextsChooseTheBuild) {
    struct Case {
        std::string text;
        unsigned result;
    };
    // "0" also means the latest build. "4712x" is still read as 4712, so trailing characters after
    // the digits are accepted.
    for (const Case& c : std::vector<Case>{{"4712", 4712}, {"0", 4711}, {"4712x", 4712}}) {
        EXPECT_EQ(updater.Download_Firmware(0x40F5849A, c.text, false, false), c.result) << c.text;
        EXPECT_EQ(Record("LATEST_DOWNLOAD"), std::to_string(c.result) + ".bird") << c.text;
    }
    EXPECT_TRUE(display.errors.empty());
}

TEST_F(Downloads, BadArgumentsFailBeforeAnyRequest) {
    // "99999999999" is rejected like "abc" because it does not fit in 32 bits. All three checks
    // fail before any request is made or any directory is created.
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "abc", false, false), 0u);
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "99999999999", false, false), 0u);
    EXPECT_EQ(updater.Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(display.errors, (Texts{"Build number 'abc' must be an number",
                                     "Build number '99999999999' must be an number",
                                     "Serial Number must be non-zero"}));
    EXPECT_TRUE(server.Targets().empty());
    EXPECT_FALSE(fs::exists(ModuleDir()));
}

TEST_F(Downloads, BuildTheServerDoesNotListIsRefusedUnlessOverridden) {
    // 9999 is absent from the "builds" list, so the download stops after that request and never
    // asks for the file.
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "9999", false, false), 0u);
    EXPECT_EQ(display.errors, (Texts{"No valid build 9999"}));
    EXPECT_EQ(Ops(), (Texts{"hi", "qu", "builds"}));

    display.errors.clear();
    display.infos.clear();
    // Gives the default bird answer a real file for 9999, so the overridden download succeeds.
    // There is no "Validating" message on this path.
    AddFile("9999", "3.0.0", 10);
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "9999", true, false), 9999u);
    EXPECT_EQ(display.infos, (Texts{"Retrieving build 9999",
                                    "Override specified, skipping validation of build 9999"}));
    EXPECT_EQ(server.Targets().back(),
              "/cgi/u?bld=9999&fw=ThermoLog6&no_cal=false&op=bird&sn=40F5849A&");
    EXPECT_TRUE(fs::exists(ModuleDir() / "9999.bird"));
}

// Every answer that does not carry a loadable BIRD file: an error, 0, and
// nothing written or recorded.
TEST_F(Downloads, FileThatIsNotAValidBirdFileIsNeverStored) {
    // The first half of a real file: valid Base64 once encoded, but not a file that loads.
    const std::vector<uint8_t> good = File("4711");
    std::vector<uint8_t> damaged(good.begin(), good.begin() + good.size() / 2);
    struct Case {
        const char* what;
        Reply reply;
        Texts errors;
    };
    // Content failures report invalid followed by a cause. Transport or status failures report
    // "Download failed" and a cause first, then invalid.
    const std::string invalid = "Failed to retrieve a valid BIRD file";
    const Texts noFile{invalid, "Cause: the server answered \"ok\" without a file"};
    const Texts undecodable{invalid, "Cause: the server's file does not decode (bad Base64)"};
    const Texts unloadable{invalid, "Cause: the server's file is not a BIRD file that loads"};
    const Texts status500{"Download failed", "Cause: the server answered with status 500", invalid};
    const Texts notOk{"Download failed",
                      "Cause: the server answered \"error unknown build 4711\" instead of \"ok\"",
                      invalid};
    // The body is a good file, yet status 500 alone fails the download.
    Reply serverError = Ok("ok\n" + Base64(good) + "\n");
    serverError.status = 500;
    const std::string text = Base64(good);
    const std::vector<Case> cases = {
        {"no file line", Ok("ok\n"), noFile},
        {"length not a multiple of four", Ok("ok\n" + text.substr(0, text.size() - 1) + "\n"),
         undecodable},
        {"character outside the alphabet", Ok("ok\n*" + text.substr(1) + "\n"), undecodable},
        {"decodes to text", Ok("ok\n" + Base64({'h', 'e', 'l', 'l', 'o', '!'}) + "\n"),
         unloadable},
        {"truncated BIRD file", Ok("ok\n" + Base64(damaged) + "\n"), unloadable},
        {"status 500", serverError, status500},
        {"error answer", Ok("error unknown build 4711\n"), notOk},
    };
    for (const Case& c : cases) {
        display.errors.clear();
        // Captures c by reference, which is valid for as long as this iteration's download runs.
        SetBird([&c](const std::string&) { return c.reply; });
        EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "", false, false), 0u) << c.what;
        EXPECT_EQ(display.errors, c.errors) << c.what;
        // After each failure, neither a .bird file nor the LATEST_DOWNLOAD record may exist.
        EXPECT_TRUE(BirdFilesInStore().empty()) << c.what;
        EXPECT_EQ(Record("LATEST_DOWNLOAD"), "<missing>") << c.what;
    }
}

TEST_F(Downloads, FailedWriteLeavesTheRecordAlone) {
    // A directory where the file should go: the file cannot replace it.
    fs::create_directories(ModuleDir() / "4711.bird");
    // Writing the file fails, and the record is updated only after a successful write.
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "", false, false), 0u);
    ASSERT_EQ(display.errors.size(), 2u);
    EXPECT_EQ(display.errors[0].rfind("Failed to write file with ", 0), 0u) << display.errors[0];
    EXPECT_EQ(display.errors[1].rfind("Could not store build 4711 for module [40F5849A]: ", 0), 0u)
        << display.errors[1];
    EXPECT_EQ(Record("LATEST_DOWNLOAD"), "<missing>");
}

TEST_F(Downloads, UnknownModuleGetsItsDirectoryBeforeTheServerIsAsked) {
    // The serial is rejected at "qu", yet the module directory and its .settings file already
    // exist by then.
    EXPECT_EQ(updater.Download_Firmware(0x0000BEEF, "", false, false), 0u);
    EXPECT_EQ(display.errors, (Texts{"No build information for device",
                                     "Cause: the server answered \"error unknown serial "
                                     "0000BEEF\" instead of \"ok\""}));
    EXPECT_TRUE(fs::is_directory(root / "0000BEEF"));
    EXPECT_TRUE(fs::exists(root / "0000BEEF" / ".settings"));
}

TEST_F(Downloads, ServerDownIsReportedWithItsUrl) {
    // Nothing listens on port 1 of loopback. Each of the three calls below adds the same two error
    // lines.
    Updater down("127.0.0.1:1/cgi/u", root.c_str(), display);
    EXPECT_EQ(down.Download_Firmware(0x40F5849A, "", false, false), 0u);
    EXPECT_TRUE(down.Get_BuildList(0x40F5849A).empty());
    EXPECT_TRUE(down.Get_JWT(0x40F5849A).empty());
    Texts expected;
    for (int i = 0; i < 3; ++i) {
        expected.push_back("Server request failed for 127.0.0.1:1/cgi/u");
        expected.push_back("Cause: the server is not reachable (nobody answers at its address)");
    }
    EXPECT_EQ(display.errors, expected);
    // A failed connection leaves no module directory behind.
    EXPECT_FALSE(fs::exists(ModuleDir()));
}

TEST_F(Downloads, StoreThatCannotBeOpenedIsReported) {
    const fs::path file = root / "plain-file";
    std::ofstream(file) << "x";
    // The store root is a plain file, so the store cannot be created. Each message names the
    // method that failed.
    Updater blocked(url.c_str(), file.c_str(), display);
    EXPECT_EQ(blocked.Download_Firmware(0x40F5849A, "", false, false), 0u);
    EXPECT_TRUE(blocked.Get_BuildListLocal(0x40F5849A).empty());
    ASSERT_EQ(display.errors.size(), 2u);
    EXPECT_EQ(display.errors[0].rfind(
                  "Failed to Create UpdaterStore in: Download_Firmware - Exception: ", 0),
              0u)
        << display.errors[0];
    EXPECT_EQ(display.errors[1].rfind(
                  "Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: ", 0),
              0u)
        << display.errors[1];
}

TEST_F(Downloads, SpinnerTurnsWhileTheRequestRunsOnItsOwnThread) {
    // Holds the file answer back for one second, so the spinner keeps turning while the request
    // waits.
    SetBird([this](const std::string& target) {
        Reply reply = Ok("ok\n" + FileText(target) + "\n");
        reply.delayMs = 1000;
        return reply;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "", false, false), 4711u);
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    // At least three calls: the first drawing, one redraw and the final clear.
    ASSERT_GE(display.spinner.size(), 3u);
    for (const auto& call : display.spinner) {
        EXPECT_EQ(call.second, "Downloading");
    }
    EXPECT_EQ(display.spinner.back().first, false) << "the line is cleared at the end";
    size_t active = 0;
    for (size_t i = 0; i + 1 < display.spinner.size(); ++i) {
        active += display.spinner[i].first ? 1 : 0;
    }
    // Every call except the last is active; the last one clears the line.
    EXPECT_EQ(active, display.spinner.size() - 1);
    // One drawing to start and one per 100 ms wait that ended without the
    // result: never more than the time allows.
    EXPECT_LE(active, 1 + static_cast<size_t>(elapsedMs / 100));
}

TEST_F(Downloads, FingerprintNamesTheModuleAndTheBuild) {
    Fingerprint fingerprint;
    fingerprint.words[0] = 1;
    fingerprint.words[1] = 2;
    fingerprint.words[2] = 3;
    fingerprint.words[3] = 4;
    // With no build text, the build comes from the recovery answer (4712). An explicit "4711"
    // takes precedence over it.
    EXPECT_EQ(updater.Download_Firmware(fingerprint, "", false), 4712u);
    EXPECT_EQ(updater.Download_Firmware(fingerprint, "4711", false), 4711u);
    EXPECT_TRUE(fs::exists(ModuleDir() / "4712.bird"));
    // Changing one word makes the fingerprint unknown, so the download fails with a single error.
    fingerprint.words[3] = 5;
    EXPECT_EQ(updater.Download_Firmware(fingerprint, "", false), 0u);
    EXPECT_EQ(display.errors,
              (Texts{"Failed to retrieve recovery information from Vexmoran update server"}));
}

TEST_F(Downloads, ServerListsAndToken) {
    EXPECT_EQ(updater.Get_BuildList(0x40F5849A), (Builds{{"4711", "2.10.3"}, {"4712", "2.9.0"}}));
    EXPECT_EQ(updater.Get_JWT(0x40F5849A), "hh.pp.ss");
    EXPECT_TRUE(display.errors.empty());
    // 0000ABCD is an unknown serial, so each call returns empty and adds one error.
    EXPECT_TRUE(updater.Get_BuildList(0x0000ABCD).empty());
    EXPECT_TRUE(updater.Get_JWT(0x0000ABCD).empty());
    EXPECT_EQ(display.errors, (Texts{"Failed to retrieve builds for 0000ABCD",
                                     "Failed to retrieve jwt for 0000ABCD"}));
}

TEST_F(Downloads, LocalListReadsVersionsFromTheStoredFiles) {
    // A module with no directory lists as empty, and listing does not create the directory.
    EXPECT_TRUE(updater.Get_BuildListLocal(0x40F5849A).empty());
    EXPECT_FALSE(fs::exists(ModuleDir())) << "listing creates nothing";

    fs::create_directories(ModuleDir());
    const auto write = [this](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(ModuleDir() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    write("4711.bird", File("4711"));
    // Both "4711.bird" and "4711.bird.old" map to key 4711. Directory order is unspecified, so
    // either file's version may win.
    write("4711.bird.old", File("4712"));
    // A file that does not load still appears in the list, with an empty version.
    write("4712.bird", {'n', 'o', 't', ' ', 'b', 'i', 'r', 'd'});
    write("notes.txt", {'x'});
    const Builds local = updater.Get_BuildListLocal(0x40F5849A);
    ASSERT_EQ(local.size(), 3u);
    EXPECT_TRUE(local.at("4711") == "2.10.3" || local.at("4711") == "2.9.0") << local.at("4711");
    EXPECT_EQ(local.at("4712"), "");
    // A file without a .bird name is listed under its full name with an empty version.
    EXPECT_EQ(local.at("notes.txt"), "");
    EXPECT_TRUE(display.errors.empty());
}

}  // namespace
