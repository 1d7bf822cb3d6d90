// Command-line parsing: option recognition, value conversion and the
// messages for malformed values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Log.h"
#include "app/Parameters.h"
#include "cli_support.h"

using cli_test::RecordingDisplay;

namespace {

// Default server URL that the parse tests compare against: plain HTTP to QX_UPDATE_SERVER_HOST
// with the same "/cgi/u" path as the HTTPS form below, which only --https selects.
const std::string kHttp = std::string("http://") + QX_UPDATE_SERVER_HOST + "/cgi/u";
const std::string kHttps = std::string("https://") + QX_UPDATE_SERVER_HOST + "/cgi/u";

// Runs the parser on "Updater" plus `args` with a writable argument vector,
// capturing the error messages and the diagnostic log.
struct Parse {
    // Fills storage completely before taking &s[0] of each element, so no later push_back can move
    // the strings out from under the char pointers handed to the parser, which may reorder argv in
    // place. The trailing nullptr keeps the C convention that argv[argc] is null.
    explicit Parse(const std::vector<std::string>& args, const char* argv0 = "Updater") {
        storage.push_back(argv0);
        storage.insert(storage.end(), args.begin(), args.end());
        for (std::string& s : storage) {
            argv.push_back(&s[0]);
        }
        argv.push_back(nullptr);
        // Every log package is switched off first, so only packages that the parsed arguments turn
        // on (through -X) can write into the memory stream.
        Log::DeactivatePackage(0xFFFFFFFFu);
        FILE* stream = open_memstream(&logBuffer, &logSize);
        Log::SetOutput(stream);
        // argc counts argv0 plus the test arguments but not the trailing null entry.
        result = _get_params(display, static_cast<int>(storage.size()), argv.data(), &params);
        // open_memstream only updates logBuffer and logSize on fflush or fclose, so the flush must
        // come before the copy into log. Output is detached before fclose so the logger keeps no
        // closed stream, and the buffer, owned by the caller, is then freed.
        fflush(stream);
        log.assign(logBuffer, logSize);
        Log::SetOutput(nullptr);
        fclose(stream);
        free(logBuffer);
        // The active set is sampled before being cleared again, so packages turned on by one parse
        // cannot change what the next test logs.
        activePackages = Log::ActivePackages();
        Log::DeactivatePackage(0xFFFFFFFFu);
        // Only Error texts are kept here; RunCases checks separately that no Info text was shown.
        errors = display.Texts(UpdaterDisplayInterface::Error);
    }
    // Returns argv as the parser left it. The bound i + 1 < argv.size() stops before the trailing
    // null entry.
    std::vector<std::string> Argv() const {
        std::vector<std::string> texts;
        for (size_t i = 0; i + 1 < argv.size(); ++i) {
            texts.push_back(argv[i]);
        }
        return texts;
    }

    std::vector<std::string> storage;
    std::vector<char*> argv;
    RecordingDisplay display;
    Parameters params;
    // -1 means the parser never returned, which is distinct from both 0 (success) and 1 (failure).
    int result = -1;
    char* logBuffer = nullptr;
    size_t logSize = 0;
    std::string log;
    uint32_t activePackages = 0;
    std::vector<std::string> errors;
};

// One table row: the arguments after argv0, the expected return code, the exact error texts in
// order, and an optional check on the parsed Parameters that is skipped when empty.
struct Case {
    std::vector<std::string> args;
    int result;
    std::vector<std::string> errors;
    std::function<void(const Parameters&)> check;
};

// Brackets each argument so empty words and spaces show in failure traces, e.g. {"-d", ""} gives "
// [-d] []".
std::string Describe(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) {
        text += " [" + a + "]";
    }
    return text;
}

// Each case parses afresh, so no state carries between rows. SCOPED_TRACE tags every failure with
// the case's arguments, and every case must also leave the Info channel empty.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("arguments:" + Describe(c.args));
        Parse parse(c.args);
        EXPECT_EQ(parse.result, c.result);
        EXPECT_EQ(parse.errors, c.errors);
        EXPECT_TRUE(parse.display.Texts(UpdaterDisplayInterface::Info).empty());
        if (c.check) {
            c.check(parse.params);
        }
    }
}

}  // namespace

// appName is the last component of argv0, and both '/' and '\\' count as separators: "bin\\x/Upd"
// gives "Upd". Transport 1 is the value -t USB selects, yet transportGiven stays false.
TEST(ParamsParse, DefaultsBeforeAnyOption) {
    Parse parse({}, "/usr/local/bin/Updater");
    EXPECT_EQ(parse.result, 0);
    const Parameters& p = parse.params;
    EXPECT_EQ(p.commands.Mask(), 0u);
    EXPECT_EQ(p.serialNumber, 0u);
    EXPECT_EQ(p.routerSerial, 0u);
    EXPECT_EQ(p.transport, 1);
    EXPECT_FALSE(p.transportGiven);
    EXPECT_EQ(p.baudRate, 115200u);
    EXPECT_EQ(p.serverUrl, kHttp);
    EXPECT_EQ(p.logFile, "Updater.log");
    EXPECT_TRUE(p.useUEIBytes);
    EXPECT_FALSE(p.overrideModelCheck);
    EXPECT_EQ(p.storeRoot, "");
    EXPECT_EQ(p.buildNumber, "");
    EXPECT_FALSE(p.json);
    EXPECT_FALSE(p.allowUnsigned);
    EXPECT_EQ(p.appName, "Updater");
    EXPECT_EQ(Parse({}, "C:\\tools\\Upd.exe").params.appName, "Upd.exe");
    EXPECT_EQ(Parse({}, "bin\\x/Upd").params.appName, "Upd");
}

TEST(ParamsParse, SerialNumbers) {
    // Each helper returns a check that captures the expected value by copy, because the check runs
    // after the helper call has returned.
    auto serial = [](uint32_t expected) {
        return [expected](const Parameters& p) { EXPECT_EQ(p.serialNumber, expected); };
    };
    auto router = [](uint32_t expected) {
        return [expected](const Parameters& p) { EXPECT_EQ(p.routerSerial, expected); };
    };
    // Serial numbers are hex, with an optional single 0x/0X prefix. Only the low 32 bits are kept
    // ("140F5849A" gives 0x40F5849A), and zero is rejected. The error shows the text after prefix
    // removal ("0x0x12" reports [0x12]) with control bytes written as \xNN, and a failed value
    // leaves the serial at 0.
    const std::string bad = "Invalid serial number obtained from argument ";
    const std::string badRouter = "Invalid router serial number obtained from argument ";
    RunCases({
        {{"-d", "0x40F5849A"}, 0, {}, serial(0x40F5849A)},
        {{"-d", "0X40F5849A"}, 0, {}, serial(0x40F5849A)},
        {{"-d", "40f5849a"}, 0, {}, serial(0x40F5849A)},
        {{"-d=40F5849A"}, 0, {}, serial(0x40F5849A)},
        {{"-d", "1"}, 0, {}, serial(1)},
        {{"-d", "140F5849A"}, 0, {}, serial(0x40F5849A)},  // low 32 bits
        {{"-d", "40F5849G"}, 1, {bad + "[40F5849G]"}, serial(0)},
        {{"-d", "0x"}, 1, {bad + "[]"}, serial(0)},
        {{"-d="}, 1, {bad + "[]"}, serial(0)},
        {{"-d", "00000000"}, 1, {bad + "[00000000]"}, serial(0)},
        {{"-d", "0x0x12"}, 1, {bad + "[0x12]"}, serial(0)},
        {{"-d", "+12"}, 1, {bad + "[+12]"}, serial(0)},
        {{"-d", "4\x1b[2J"}, 1, {bad + "[4\\x1b[2J]"}, serial(0)},
        {{"-r", "D272031D"}, 0, {}, router(0xD272031D)},
        {{"-r", "0xD272031D"}, 0, {}, router(0xD272031D)},
        {{"-r", "zz"}, 1, {badRouter + "[zz]"}, router(0)},
        {{"-r", "0x0"}, 1, {badRouter + "[0]"}, router(0)},
    });
}

TEST(ParamsParse, TransportBuildAndBaud) {
    // The check also requires transportGiven even for rejected names, whose rows expect transport
    // 0.
    auto transport = [](int32_t expected) {
        return [expected](const Parameters& p) {
            EXPECT_EQ(p.transport, expected);
            EXPECT_TRUE(p.transportGiven);
        };
    };
    auto build = [](const char* expected) {
        return [expected](const Parameters& p) { EXPECT_EQ(p.buildNumber, expected); };
    };
    auto baud = [](uint32_t expected) {
        return [expected](const Parameters& p) { EXPECT_EQ(p.baudRate, expected); };
    };
    // Starts with "]" because it closes the bracket the message opened before the offending text.
    const std::string badTransport = "]\nMust be one of the following: USB, TCPIP, RECOVER";
    // Build numbers are plain decimal that must fit in 32 bits (4294967295 passes, 4294967296
    // fails). Leading zeros are dropped ("007" becomes "7"), while signs, spaces and hex are
    // rejected. -o is not checked: "fast" gives baud 0 without an error.
    const std::string badBuild = "Invalid build number obtained from argument ";
    RunCases({
        {{"-t", "USB"}, 0, {}, transport(1)},
        {{"-t", "USB2"}, 0, {}, transport(1)},
        {{"-t", "TCP"}, 0, {}, transport(2)},
        {{"-t", "TCPIP"}, 0, {}, transport(2)},
        {{"-t", "RECOVER"}, 0, {}, transport(255)},
        {{"-t", "RECOVERY"}, 0, {}, transport(255)},
        {{"-t", "usb"}, 1, {"Invalid transport type:[usb" + badTransport}, transport(0)},
        {{"-t", "RECOV"}, 1, {"Invalid transport type:[RECOV" + badTransport}, transport(0)},
        {{"-t=US"}, 1, {"Invalid transport type:[US" + badTransport}, transport(0)},
        {{"-t", "\x1b]0;x\a"}, 1, {"Invalid transport type:[\\x1b]0;x\\x07" + badTransport},
         transport(0)},
        {{"-b", "4711"}, 0, {}, build("4711")},
        {{"-b", "007"}, 0, {}, build("7")},
        {{"-b", "0"}, 0, {}, build("0")},  // the latest build
        {{"-b", "4294967295"}, 0, {}, build("4294967295")},
        {{"-b", "00000000004294967295"}, 0, {}, build("4294967295")},
        // Anything else would pick a build the user never named.
        {{"-b", "12a"}, 1, {badBuild + "[12a]"}, build("")},
        {{"-b", "4294967296"}, 1, {badBuild + "[4294967296]"}, build("")},
        {{"-b", "99999999999999999999999"}, 1, {badBuild + "[99999999999999999999999]"}, build("")},
        {{"-b="}, 1, {badBuild + "[]"}, build("")},
        {{"-b", "+12"}, 1, {badBuild + "[+12]"}, build("")},
        {{"-b=-1"}, 1, {badBuild + "[-1]"}, build("")},
        {{"-b", " 12"}, 1, {badBuild + "[ 12]"}, build("")},
        {{"-b", "12 "}, 1, {badBuild + "[12 ]"}, build("")},
        {{"-b", "0x10"}, 1, {badBuild + "[0x10]"}, build("")},
        {{"-b", "12\x1b[2J"}, 1, {badBuild + "[12\\x1b[2J]"}, build("")},
        // An error does not undo an earlier valid -b; it still fails the parse.
        {{"-b", "4711", "-b", "x"}, 1, {badBuild + "[x]"}, build("4711")},
        {{"-o", "9600"}, 0, {}, baud(9600)},
        {{"-o", "fast"}, 0, {}, baud(0)},
        {{"-o", "12345"}, 0, {}, baud(12345)},
    });
}

// One line can carry every flag and text option, none of which sets a command bit. The -m rows
// show that "1", "10" and "trueish" turn the UEI bytes on, while "0", "yes" and "TRUE" turn them
// off. -Z sets CMD_Z only when a value follows it.
TEST(ParamsParse, FlagsAndTextValues) {
    RunCases({
        {{"-e", "-n", "-OVERRIDE", "-l", "log text", "-k", "my.log", "-i", "/srv/store", "-f",
          "fw.bird", "-s", "/dev/ttyS1"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_TRUE(p.echo);
             EXPECT_TRUE(p.optionN);
             EXPECT_TRUE(p.overrideModelCheck);
             EXPECT_EQ(p.logMessage, "log text");
             EXPECT_EQ(p.logFile, "my.log");
             EXPECT_EQ(p.storeRoot, "/srv/store");
             EXPECT_EQ(p.birdFile, "fw.bird");
             EXPECT_EQ(p.serialPort, "/dev/ttyS1");
             EXPECT_EQ(p.commands.Mask(), 0u);
         }},
        {{"-m", "0"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
        {{"-m", "1"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
        {{"-m", "10"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
        {{"-m", "trueish"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
        {{"-m", "yes"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
        {{"-m", "TRUE"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
        {{"-Z", "1"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.commands.Mask(), CMD_Z); }},
        {{"-Z"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.commands.Mask(), 0u); }},
    });
}

TEST(ParamsParse, CommandsAndOptionRecognition) {
    // Single-letter commands OR their bits into the mask. A value after "=", clumped letters, a
    // value joined without a separator, an unknown lowercase letter and a lone "-" are all ignored
    // without an error. "-Y" is the one rejected with a message.
    auto mask = [](uint32_t expected) {
        return [expected](const Parameters& p) { EXPECT_EQ(p.commands.Mask(), expected); };
    };
    // Any prefix of "-OVERRIDE" from "-O" upward sets the override flag; a longer or lowercase
    // spelling does not.
    auto overridden = [](const Parameters& p) {
        EXPECT_TRUE(p.overrideModelCheck);
        EXPECT_EQ(p.commands.Mask(), 0u);
    };
    RunCases({
        {{"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J"},
         0,
         {},
         mask(CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS | CMD_DISCOVER | CMD_GET_BUILD |
              CMD_DEVICE_INFO | CMD_UPDATE | CMD_FINGERPRINT | CMD_CHECK_BIRD | CMD_GET_JWT)},
        {{"-D=1"}, 0, {}, mask(0)},  // a value where none belongs
        {{"-DU"}, 0, {}, mask(0)},   // no clumping
        {{"-d40F5849A"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0u); }},
        {{"-q"}, 0, {}, mask(0)},
        {{"-"}, 0, {}, mask(0)},
        {{"-d"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0u); }},
        {{"-O"}, 0, {}, overridden},
        {{"-OVER"}, 0, {}, overridden},
        {{"-OVERRID"}, 0, {}, overridden},
        {{"-OVERRIDEX"}, 0, {}, mask(0)},
        {{"-override"}, 0, {}, mask(0)},
        {{"-d", "-U"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_EQ(p.serialNumber, 0u);
             EXPECT_EQ(p.commands.Mask(), CMD_UPDATE);
         }},
        {{"-i", "-D"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_EQ(p.storeRoot, "");
             EXPECT_EQ(p.commands.Mask(), CMD_DISCOVER);
         }},
        {{"-Y"}, 1, {"Unhandled command: [-Y]"}, mask(0)},
        // Errors do not stop the parse: all are shown, later options still count.
        {{"-d", "zz", "-Y", "-r", "yy", "-D"},
         1,
         {"Invalid serial number obtained from argument [zz]", "Unhandled command: [-Y]",
          "Invalid router serial number obtained from argument [yy]"},
         mask(CMD_DISCOVER)},
    });
}

// --http, --https and -u <host:port> exclude one another. Any second choice, even the same one
// repeated, is an error, yet the last one given still sets serverUrl. "-u=a=b" splits at the first
// '=' only.
TEST(ParamsParse, ServerUrlChoices) {
    auto url = [](const std::string& expected) {
        return [expected](const Parameters& p) { EXPECT_EQ(p.serverUrl, expected); };
    };
    const std::string multiple =
        "Multiple update server URLs specified. Choose one of: --https, --http, or -U "
        "<host:port>.";
    RunCases({
        {{"--http"}, 0, {}, url(kHttp)},
        {{"--https"}, 0, {}, url(kHttps)},
        {{"-u", "127.0.0.1:8080"}, 0, {}, url("127.0.0.1:8080")},
        {{"-u=a=b"}, 0, {}, url("a=b")},
        {{"--http", "--http"}, 1, {multiple}, url(kHttp)},
        {{"--https", "-u", "host:1"}, 1, {multiple}, url("host:1")},
        {{"-u", "host:1", "--https"}, 1, {multiple}, url(kHttps)},
    });
}

// A word that begins with "--" is one of the long options written out whole,
// without a value, or an error: never a silent fall-back (to plain HTTP, say).
TEST(ParamsParse, LongOptionsAreTakenOnlyWholeAndWithoutAValue) {
    // The state expected when the only argument is rejected: nothing that any long option controls
    // has changed.
    auto untouched = [](const Parameters& p) {
        EXPECT_EQ(p.serverUrl, kHttp);
        EXPECT_FALSE(p.json);
        EXPECT_FALSE(p.allowUnsigned);
        EXPECT_FALSE(p.helpRequested);
        EXPECT_EQ(p.commands.Mask(), 0u);
    };
    // An unknown long option is reported by its name alone ("--bogus=1" shows [--bogus]). A known
    // option given a value is reported by the whole word, value included.
    const std::string unknown = "Unknown option: ";
    const std::string noValue = "Option takes no value: ";
    RunCases({
        {{"--allow-unsigned"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.allowUnsigned); }},
        {{"--json", "--allow-unsigned", "--https", "-D"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_TRUE(p.json);
             EXPECT_TRUE(p.allowUnsigned);
             EXPECT_EQ(p.serverUrl, kHttps);
             EXPECT_EQ(p.commands.Mask(), CMD_DISCOVER);
         }},
        {{"--https=1"}, 1, {noValue + "[--https=1]"}, untouched},
        {{"--https=0"}, 1, {noValue + "[--https=0]"}, untouched},
        {{"--http=x"}, 1, {noValue + "[--http=x]"}, untouched},
        {{"--https="}, 1, {noValue + "[--https=]"}, untouched},
        {{"--json=1"}, 1, {noValue + "[--json=1]"}, untouched},
        {{"--allow-unsigned=no"}, 1, {noValue + "[--allow-unsigned=no]"}, untouched},
        {{"--help=1"}, 1, {noValue + "[--help=1]"}, untouched},
        // Abbreviations, ambiguous or not, and near misses.
        {{"--h"}, 1, {unknown + "[--h]"}, untouched},
        {{"--htt"}, 1, {unknown + "[--htt]"}, untouched},
        {{"--he"}, 1, {unknown + "[--he]"}, untouched},
        {{"--js"}, 1, {unknown + "[--js]"}, untouched},
        {{"--allow"}, 1, {unknown + "[--allow]"}, untouched},
        {{"--HTTPS"}, 1, {unknown + "[--HTTPS]"}, untouched},
        {{"--httpsx"}, 1, {unknown + "[--httpsx]"}, untouched},
        {{"---https"}, 1, {unknown + "[---https]"}, untouched},
        {{"--"}, 1, {unknown + "[--]"}, untouched},
        {{"--D"}, 1, {unknown + "[--D]"}, untouched},
        {{"--bogus=1"}, 1, {unknown + "[--bogus]"}, untouched},
        {{"--\x1b[2J"}, 1, {unknown + "[--\\x1b[2J]"}, untouched},
        {{"--https=\x1b]0;x\a"}, 1, {noValue + "[--https=\\x1b]0;x\\x07]"}, untouched},
        // The parse goes on: every fault is shown, later options still count.
        {{"--htps", "-D", "--json=yes", "-d", "zz"},
         1,
         {unknown + "[--htps]", noValue + "[--json=yes]",
          "Invalid serial number obtained from argument [zz]"},
         [](const Parameters& p) {
             EXPECT_EQ(p.commands.Mask(), CMD_DISCOVER);
             EXPECT_FALSE(p.json);
         }},
    });
}

// -h, -H and --help set helpRequested and CMD_HELP, but CMD_HELP does not count towards CMD_ANY.
// Arguments after help are never read: -X is not applied and -Y is not reported. Errors shown
// before help stay in the list while the result is still 0.
TEST(ParamsParse, HelpEndsTheParseAtOnceWithSuccess) {
    RunCases({
        {{"-h"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_TRUE(p.helpRequested);
             EXPECT_TRUE(p.commands.IsSet(CMD_HELP));
             EXPECT_FALSE(p.commands.IsSet(CMD_ANY));
         }},
        {{"--help"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.helpRequested); }},
        {{"-H"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.helpRequested); }},
        {{"-X", "0x10000", "-h"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_TRUE(p.logMaskGiven);
             EXPECT_TRUE(p.helpRequested);
         }},
        {{"-h", "-X", "0x10000", "-Y"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_FALSE(p.logMaskGiven);
             EXPECT_TRUE(p.helpRequested);
         }},
        // The bad serial number is reported, yet help makes the result 0.
        {{"-d", "0", "-h"},
         0,
         {"Invalid serial number obtained from argument [0]"},
         [](const Parameters& p) { EXPECT_TRUE(p.helpRequested); }},
        // Help ends even a failing multiple-URL line before its check.
        {{"--http", "--http", "-h"}, 0, {}, nullptr},
        {{"--hlep", "--help"},
         0,
         {"Unknown option: [--hlep]"},
         [](const Parameters& p) { EXPECT_TRUE(p.helpRequested); }},
    });
}

TEST(ParamsParse, LogMaskIsActivatedAtOnceAndGovernsLaterLines) {
    // -X values may be hex with a prefix or decimal, and the last one sets logMask (32).
    // activePackages 0x21 shows that each -X also turns its packages on as soon as it is read, so
    // 0x1 and 0x20 add up.
    Parse accumulated({"-X", "0x1", "-X", "32"});
    EXPECT_EQ(accumulated.result, 0);
    EXPECT_EQ(accumulated.params.logMask, 32u);
    EXPECT_TRUE(accumulated.params.logMaskGiven);
    EXPECT_EQ(accumulated.activePackages, 0x21u);

    // A malformed -X is not a parse failure: logMask keeps the leading digits (12), the leftover
    // characters are reported, and no package is turned on.
    Parse bad({"-X", "12ab"});
    EXPECT_EQ(bad.result, 0);
    EXPECT_EQ(bad.errors, std::vector<std::string>{
                              "Invalid format for \"-X\" parameter, unprocessed characters [ab]"});
    EXPECT_EQ(bad.params.logMask, 12u);
    EXPECT_EQ(bad.activePackages, 0u);

    Parse hexTail({"-X", "0x1g"});
    EXPECT_EQ(hexTail.errors,
              std::vector<std::string>{
                  "Invalid format for \"-X\" parameter, unprocessed characters [g]"});

    // The prefix line is logged under 0x1 only once that package is on.
    Parse before({"-d", "0x1234", "-X", "1"});
    // -d comes before -X here, so package 0x1 is still off when the prefix is discarded, and
    // nothing is logged.
    EXPECT_EQ(before.log, "");
    Parse after({"-X", "1", "-d", "0x1234", "-r", "0X99"});
    EXPECT_EQ(after.log,
              "Discarding '0x' serial number prefix\n"
              "Discarding '0x' router serial number prefix\n");
    EXPECT_EQ(after.params.serialNumber, 0x1234u);
}

// The parser moves options and their values to the front in their original order and the other
// words to the end. "-d=40F5849A" is cut to "-d" in argv, although the value is still used. The
// log line, written under the 0x10000 package that -X turns on, lists appName and then argv after
// reordering.
TEST(ParamsParse, ArgumentsArePermutedCutAndListedInTheLog) {
    Parse parse({"fw.bird", "-X", "0x10000", "extra", "-d=40F5849A", "-D"}, "/opt/bin/Updater");
    EXPECT_EQ(parse.result, 0);
    EXPECT_EQ(parse.params.serialNumber, 0x40F5849Au);
    EXPECT_EQ(parse.Argv(), (std::vector<std::string>{"/opt/bin/Updater", "-X", "0x10000", "-d",
                                                      "-D", "fw.bird", "extra"}));
    EXPECT_EQ(
        parse.log,
        "\nApplication parameters:[Updater]\n"
        "\t[/opt/bin/Updater]\n\t[-X]\n\t[0x10000]\n\t[-d]\n\t[-D]\n\t[fw.bird]\n\t[extra]\n");
}

// Each row gives the hex and the decimal result for the same text. Overflow keeps the low 32 bits:
// "100000001" as hex gives 1, and "4294967297" as decimal gives 1. An empty text, surrounding
// spaces, a sign or a "0x" prefix all give 0 in both readings.
TEST(ParamsConvert, HexAndDecimalArguments) {
    struct Case {
        const char* text;
        uint32_t hex;
        uint32_t dec;
    };
    const Case cases[] = {
        {"1A", 0x1A, 0},
        {"10", 0x10, 10},
        {"", 0, 0},
        {"ffffffff", 0xFFFFFFFF, 0},
        {"100000001", 1, 100000001},
        {"4294967297", 0x94967297, 1},
        {" 12", 0, 0},
        {"-1", 0, 0},
        {"0x10", 0, 0},
        {"12 ", 0, 0},
    };
    for (const Case& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(_get_hex_arg(c.text, &end), c.hex) << "[" << c.text << "]";
        end = nullptr;
        EXPECT_EQ(_get_int_arg(c.text, &end), c.dec) << "[" << c.text << "]";
    }
    // Rejected texts leave *end alone; accepted ones point it past the digits.
    const char* text = "12g";
    // Starts end at a known string so the test can see whether the rejected call wrote to it.
    char* end = const_cast<char*>("untouched");
    EXPECT_EQ(_get_hex_arg(text, &end), 0u);
    EXPECT_STREQ(end, "untouched");
    const char* digits = "123";
    EXPECT_EQ(_get_int_arg(digits, &end), 123u);
    EXPECT_EQ(end, digits + 3);
    // A null end pointer makes both converters return 0 even for valid digits.
    EXPECT_EQ(_get_hex_arg("1A", nullptr), 0u);
    EXPECT_EQ(_get_int_arg("12", nullptr), 0u);
}

// Set ORs bits into the mask. CMD_HELP alone does not make IsSet(CMD_ANY) true, while CMD_Z does.
// The final mask 0x80000080 is the OR of the two bits that were set.
TEST(ParamsCommands, SetAndIsSet) {
    CommandsClass commands;
    EXPECT_FALSE(commands.IsSet(CMD_ANY));
    commands.Set(CMD_HELP);
    EXPECT_FALSE(commands.IsSet(CMD_ANY));
    commands.Set(CMD_Z);
    EXPECT_TRUE(commands.IsSet(CMD_ANY));
    EXPECT_TRUE(commands.IsSet(CMD_Z));
    EXPECT_FALSE(commands.IsSet(CMD_DISCOVER));
    EXPECT_EQ(commands.Mask(), 0x80000080u);
}
