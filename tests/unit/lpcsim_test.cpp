// The simulated LPC17xx boot loader: its chip rules and return codes, spoken
// to with hand-written lines, and the program with its state file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/recovery/NXPSerial.h"
#include "support/raw_terminal.h"
#include "unit/lpc_rig.h"

namespace {

using lpctest::LpcRig;

// A host that types lines at the boot loader and reads its answers.
class RawHost {
  public:
    explicit RawHost(const std::string& path) : fd_(qxtest::OpenRawTerminal(path)) {}
    ~RawHost() { close(fd_); }
    bool ok() const { return fd_ >= 0; }
    void Type(const std::string& text) {
        ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Everything that arrives until nothing has come for quietMs, once the
    // first byte came; the first may take up to firstMs (a loaded or
    // instrumented machine can hold the simulator back that long), and a
    // silent boot loader is heard as "" after that.
    std::string Listen(int firstMs = 3000, int quietMs = 100) {
        std::string got;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, got.empty() ? firstMs : quietMs) <= 0) {
                return got;
            }
            char buffer[256];
            const ssize_t n = read(fd_, buffer, sizeof(buffer));
            if (n <= 0) {
                return got;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    // Synchronises and switches the echo off.
    void Start() {
        Type("?");
        EXPECT_EQ(Listen(), "Synchronized\r\n");
        Type("Synchronized\r\n");
        EXPECT_EQ(Listen(), "Synchronized\r\nOK\r\n");
        Type("12000\r\n");
        EXPECT_EQ(Listen(), "12000\r\nOK\r\n");
        Type("A 0\r\n");
        EXPECT_EQ(Listen(), "A 0\r\n0\r\n");
    }
    std::string Ask(const std::string& command) {
        Type(command + "\r\n");
        return Listen();
    }

  private:
    int fd_ = -1;
};

TEST(LpcSim, CommandsBeforeSynchronisationAreNotAnswered) {
    LpcRig rig;
    RawHost host(rig.port());
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host.Ask("U 23130"), "");
    host.Type("?");
    EXPECT_EQ(host.Listen(), "Synchronized\r\n");
    host.Type("Synchronised\r\n");  // not the word: back to autobaud
    EXPECT_EQ(host.Listen(), "Synchronised\r\n");
    EXPECT_EQ(host.Ask("U 23130"), "");
}

// The chip's rules, each refusal with its code. Setup lines must all succeed.
TEST(LpcSim, ChipRulesAndTheirCodes) {
    const std::string copy = " 268439552 256";
    struct Case {
        std::vector<std::string> setup;
        std::string command;
        std::string answer;
    } cases[] = {
        {{"P 0 0"}, "E 0 0", "15\r\n"},                       // CMD_LOCKED
        {{"P 0 0"}, "C 0" + copy, "15\r\n"},                  // CMD_LOCKED
        {{"P 0 0"}, "G 0 T", "15\r\n"},                       // CMD_LOCKED
        {{"U 23130"}, "E 0 0", "9\r\n"},                      // not prepared
        {{"U 23130", "P 0 0", "E 0 0"}, "E 0 0", "9\r\n"},    // the prepare was used up
        {{"U 23130", "P 0 0", "C 0" + copy}, "C 256" + copy, "9\r\n"},
        {{"U 23130", "P 0 0"}, "C 4096" + copy, "9\r\n"},     // sector 1 not prepared
        {{"U 23130", "P 0 0"}, "C 128" + copy, "3\r\n"},      // DST_ADDR_ERROR
        {{"U 23130", "P 0 0"}, "C 0 268439554 256", "2\r\n"}, // SRC_ADDR_ERROR
        {{"U 23130", "P 0 0"}, "C 0 268439552 2048", "6\r\n"},  // COUNT_ERROR
        {{"U 23130", "P 29 29"}, "C 524288" + copy, "5\r\n"},   // DST_ADDR_NOT_MAPPED
        {{"U 23130", "P 0 0"}, "C 0 536870912 256", "4\r\n"},   // SRC_ADDR_NOT_MAPPED
        {{}, "P 0 30", "7\r\n"},                              // INVALID_SECTOR
        {{}, "P 5 4", "7\r\n"},
        {{"U 23130"}, "E 29 30", "7\r\n"},
        {{}, "W 268439554 4", "13\r\n"},  // ADDR_ERROR
        {{}, "W 268439552 6", "6\r\n"},   // COUNT_ERROR
        {{}, "W 0 4", "14\r\n"},          // ADDR_NOT_MAPPED: flash is not RAM
        {{}, "R 268435455 4", "13\r\n"},
        {{}, "R 1048576 4", "14\r\n"},
        {{}, "M 0 268439552 5", "6\r\n"},
        {{}, "M 2 268439552 4", "13\r\n"},
        {{}, "U 1234", "16\r\n"},     // INVALID_CODE
        {{}, "B 1234 1", "17\r\n"},   // INVALID_BAUD_RATE
        {{}, "B 9600 3", "18\r\n"},   // INVALID_STOP_BIT
        {{}, "A 2", "12\r\n"},        // PARAM_ERROR
        {{}, "P 1", "12\r\n"},
        {{}, "X 1", "1\r\n"},         // INVALID_COMMAND
        {{}, " ", ""},                 // a blank line is no command
        {{}, "U 23130", "0\r\n"},
        {{}, "M 0 0 64", "0\r\n"},
        // The first 64 bytes show the boot ROM's vectors, not the erased flash.
        {{}, "M 0 4096 64", "10\r\n0\r\n"},
        {{}, "M 64 4096 64", "0\r\n"},
    };
    for (const Case& c : cases) {
        LpcRig rig;
        RawHost host(rig.port());
        ASSERT_TRUE(host.ok());
        host.Start();
        for (const std::string& line : c.setup) {
            ASSERT_EQ(host.Ask(line), "0\r\n") << line << " before " << c.command;
        }
        EXPECT_EQ(host.Ask(c.command), c.answer) << c.command;
    }
}

TEST(LpcSim, FaultsOnCodesAndEcho) {
    LpcRig rig({"code=P:2:11", "echo-refused"});
    RawHost host(rig.port());
    ASSERT_TRUE(host.ok());
    host.Type("?");
    host.Listen();
    host.Type("Synchronized\r\n");
    host.Listen();
    host.Type("14746\r\n");
    host.Listen();
    EXPECT_EQ(host.Ask("A 0"), "A 0\r\n12\r\n");
    EXPECT_EQ(host.Ask("P 0 0"), "P 0 0\r\n0\r\n");
    EXPECT_EQ(host.Ask("P 0 0"), "P 0 0\r\n11\r\n");  // the second "P"
    EXPECT_EQ(host.Ask("P 0 0"), "P 0 0\r\n0\r\n");
    EXPECT_EQ(host.Ask("N"), "N\r\n0\r\n439041101\r\n287454020\r\n1432778632\r\n2578103244\r\n");
}

// Programming clears bits only: a copy onto flash that was not erased gives
// the AND of old and new, which a compare then finds.
TEST(LpcSim, CopyOnlyClearsBits) {
    LpcRig rig;
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(rig.port().c_str(), 115200), aErrNone);
    ASSERT_EQ(client.Sync(), aErrNone);
    ASSERT_EQ(client.Unlock(), aErrNone);
    std::vector<unsigned char> first(256, 0x0F), second(256, 0xF3);
    for (auto* data : {&first, &second}) {
        ASSERT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 256, data->data()), aErrNone);
        ASSERT_EQ(client.Prepare(2, 2), aErrNone);
        ASSERT_EQ(client.CopyToFlash(0x2000, NXPSerialClass::WRITE_ADDRESS, 256), aErrNone);
    }
    EXPECT_EQ(client.Compare(0x2000, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    std::vector<unsigned char> flash(256);
    ASSERT_EQ(client.Read(0x2000, 256, flash.data()), aErrNone);
    EXPECT_EQ(flash, std::vector<unsigned char>(256, 0x03));
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An idle simulator sleeps, whether the host has the port open or not.
TEST(LpcSim, IdleUsesNoCpu) {
    LpcRig rig({}, lpcsim::Options::kPaceTerminal);
    for (bool hostOpen : {true, false}) {
        std::unique_ptr<RawHost> host;
        if (hostOpen) {
            host = std::make_unique<RawHost>(rig.port());
            host->Type("?");
            EXPECT_EQ(host->Listen(), "Synchronized\r\n");
        }
        const double before = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_LT(CpuSeconds() - before, 0.05) << "host port open " << hostOpen;
    }
}

// Paced at the terminal's rate, a dialogue takes its time on the line: the
// same write is many times slower at 9600 than at 230400 bits per second,
// and at 9600 not faster than its bytes on the wire.
TEST(LpcSim, PacedAtTheTerminalRate) {
    std::vector<unsigned char> data(92, 0xA5);
    auto timed = [&data](unsigned baud) {
        LpcRig rig({}, lpcsim::Options::kPaceTerminal);
        NXPSerialClass client;
        EXPECT_EQ(client.Connect(rig.port().c_str(), baud), aErrNone);
        EXPECT_EQ(client.Sync(), aErrNone);
        EXPECT_EQ(client.SetEcho(false), aErrNone);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 92, data.data()), aErrNone);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // "W 268439552 92", two full lines, one short, the checksum "15180":
    // 156 bytes out; "0" and "OK" back.
    const double wire = (16 + 63 + 63 + 7 + 7) * 10.0 / 9600;
    const double slow = timed(9600);
    const double fast = timed(230400);
    EXPECT_GE(slow, wire);
    EXPECT_LT(slow, wire * 1.5 + 0.05);
    EXPECT_LT(fast * 5, slow);
}

// ---- The program

struct Program {
    pid_t pid = -1;
    std::string port;
};

Program Launch(const std::vector<std::string>& args) {
    int out[2];
    Program program;
    if (pipe(out) != 0) {
        return program;
    }
    program.pid = fork();
    if (program.pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::vector<char*> argv;
        const std::string path = std::string(QX_BUILD_DIR) + "/tools/lpcsim/lpcsim";
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[256];
    if (fgets(line, sizeof(line), in) != nullptr && std::string(line).rfind("pty ", 0) == 0) {
        program.port = std::string(line + 4);
        program.port.pop_back();
        if (fgets(line, sizeof(line), in) == nullptr || std::string(line) != "ready\n") {
            program.port.clear();
        }
    }
    fclose(in);
    return program;
}

int End(const Program& program) {
    kill(program.pid, SIGTERM);
    int status = 0;
    waitpid(program.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LpcSimProgram, IdentityStateFileAndRestart) {
    char pattern[] = "/tmp/lpcsimprog.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string state = dir + "/flash.bin";
    const std::vector<std::string> args = {"--state", state, "--id", "1,2,3,ABCDEF01",
                                           "--log", dir + "/log"};
    std::vector<unsigned char> data(256);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i);
    }
    {
        const Program program = Launch(args);
        ASSERT_FALSE(program.port.empty());
        NXPSerialClass client;
        ASSERT_EQ(client.Connect(program.port.c_str(), 115200), aErrNone);
        ASSERT_EQ(client.Sync(), aErrNone);
        ASSERT_EQ(client.GetDeviceID(), aErrNone);
        EXPECT_EQ(client.DeviceID(3), 0xABCDEF01u);
        ASSERT_EQ(client.Unlock(), aErrNone);
        ASSERT_EQ(client.Prepare(1, 1), aErrNone);
        ASSERT_EQ(client.Erase(1, 1), aErrNone);
        ASSERT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 256, data.data()), aErrNone);
        ASSERT_EQ(client.Prepare(1, 1), aErrNone);
        ASSERT_EQ(client.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 256), aErrNone);
        // Written after the change, while the simulator runs.
        std::ifstream image(state, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(image)), {});
        ASSERT_EQ(bytes.size(), 512u * 1024u);
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 0x1000, bytes.begin() + 0x1100), data);
        client.Disconnect();
        EXPECT_EQ(End(program), 0);
    }
    {
        const Program program = Launch(args);
        ASSERT_FALSE(program.port.empty());
        NXPSerialClass client;
        ASSERT_EQ(client.Connect(program.port.c_str(), 115200), aErrNone);
        ASSERT_EQ(client.Sync(), aErrNone);
        std::vector<unsigned char> back(256);
        ASSERT_EQ(client.Read(0x1000, 256, back.data()), aErrNone);
        EXPECT_EQ(back, data);
        client.Disconnect();
        EXPECT_EQ(End(program), 0);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
