// The i.MX serial download client: its reports, reading the reply word for
// both transports, and the serial transport against the simulated ROM
// downloader (tools/sdpsim) on a pseudo-terminal and against ports that
// misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/recovery/HID_SDPLoader.h"
#include "app/recovery/SDPLoader.h"
#include "app/recovery/Serial_SDPLoader.h"
#include "support/pty_pair.h"
#include "support/unprivileged.h"
#include "unit/sdp_support.h"

namespace {

using sdptest::Bytes;
using sdptest::hex;
using sdptest::pattern;
using Clock = std::chrono::steady_clock;

Bytes zeros(size_t n) {
    return Bytes(n, 0);
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(SdpReports, CommandLayouts) {
    Bytes status, write, read, jump;
    SDPLoader::_createStatusPacket(status);
    SDPLoader::_createWriteFilePacket(write, 0x20000000, 4096);
    SDPLoader::_create4ByteReadRegisterPacket(read, 0x401F4410);
    SDPLoader::_createJumpPacket(jump, 0x20000400);
    EXPECT_EQ(status, concat({0x01, 0x05, 0x05}, zeros(14)));
    EXPECT_EQ(
        write,
        concat({0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x10, 0x00}, zeros(5)));
    EXPECT_EQ(read, concat({0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04},
                           zeros(5)));
    EXPECT_EQ(jump, concat({0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00}, zeros(10)));

    // The builders that take a vector start afresh; the jump appends.
    Bytes reused = {9, 9, 9};
    SDPLoader::_createStatusPacket(reused);
    EXPECT_EQ(reused, status);
}

// The reply word: after report 3 in a 70-byte HID reply, after the 4-byte
// security mode on a serial port.
TEST(SdpReports, ReplyWordOfBothTransports) {
    Bytes hid = {3, 0x56, 0x78, 0x78, 0x56, 4, 0x88, 0x88, 0x88, 0x88};
    hid.resize(70, 0);
    const Bytes serial = {0x56, 0x78, 0x78, 0x56, 0x0D, 0xF0, 0xAD, 0x0B};
    HID_SDPLoader usb(0x1FC9, 0x0130);
    Serial_SDPLoader port("/nonexistent");
    struct Case {
        const char* name;
        SDPLoader_Interface& transport;
        Bytes reply;
        unsigned offset;
        bool ok;
        unsigned value;
    } cases[] = {
        {"HID report 3 and 4", usb, hid, 0, true, 0x88888888u},
        {"HID report 4 alone", usb, Bytes(hid.begin() + 5, hid.end()), 0, false, 0},
        {"HID offset past 15", usb, hid, 16, false, 0},
        {"serial mode and word", port, serial, 0, true, 0x0BADF00Du},
        {"serial mode only", port, Bytes(serial.begin(), serial.begin() + 7), 0, false, 0},
        {"serial offset past 15", port, concat(serial, zeros(200)), 16, false, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned value = 0;
        EXPECT_EQ(c.transport.getDataFromBuffer(c.reply, c.offset, value), c.ok);
        EXPECT_EQ(value, c.value);
    }
}

// sdpsim on a pseudo-terminal, stopped at the end of the test.
class SdpSim {
  public:
    explicit SdpSim(std::vector<std::string> args) {
        char dir[] = "/tmp/sdpsim-test.XXXXXX";
        dir_ = mkdtemp(dir) != nullptr ? dir : "/tmp";
        statePath_ = dir_ + "/state.json";
        args.insert(args.begin(),
                    {QX_BUILD_DIR "/tools/sdpsim/sdpsim", "--pty", "--state", statePath_});
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(&a[0]);
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string text;
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (text.find("ready\n") == std::string::npos && Clock::now() < end) {
            pollfd p = {out[0], POLLIN, 0};
            char buffer[256];
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = read(out[0], buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                text.append(buffer, static_cast<size_t>(n));
            }
        }
        close(out[0]);
        const size_t at = text.find("pty ");
        if (at != std::string::npos && text.find("ready\n") != std::string::npos) {
            path_ = text.substr(at + 4, text.find('\n', at) - at - 4);
        }
    }
    ~SdpSim() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unlink(statePath_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }
    nlohmann::json state() const {
        std::ifstream in(statePath_);
        return nlohmann::json::parse(in, nullptr, false);
    }

  private:
    pid_t pid_ = -1;
    std::string dir_, statePath_, path_;
};

// A client on a serial port, opened.
std::unique_ptr<SDPLoader> openSerial(const std::string& path) {
    auto sdp = std::make_unique<SDPLoader>();
    sdp->setLoader(new Serial_SDPLoader(path.c_str()));
    const int result = sdp->init();
    EXPECT_EQ(result, 0) << SDPLoader::initErrorText(sdp->initError());
    return result == 0 ? std::move(sdp) : nullptr;
}

TEST(SdpSerial, LoaderTransferAndJump) {
    SdpSim sim({"--id", "CAFEF00D,0BADBEEF"});
    ASSERT_FALSE(sim.path().empty());
    auto sdp = openSerial(sim.path());
    ASSERT_TRUE(sdp);

    unsigned long id = 0;
    ASSERT_EQ(sdp->getFingerprint(id), 0);
    EXPECT_EQ(id, 0x0BADBEEFCAFEF00Dul);
    const Bytes first = pattern(2500), second = pattern(1024);
    EXPECT_EQ(sdp->writeLoader(first, 0x20000000), 0);
    EXPECT_EQ(sdp->writeLoader(second, 0x20002000), 0);
    sdp->startLoader(0x20000400);

    const auto state = sim.state();
    ASSERT_EQ(state["writes"].size(), 2u);
    EXPECT_EQ(state["writes"][0]["address"], "20000000");
    EXPECT_EQ(state["writes"][0]["data"], hex(first));
    EXPECT_EQ(state["writes"][1]["address"], "20002000");
    EXPECT_EQ(state["writes"][1]["data"], hex(second));
    EXPECT_EQ(state["jump"], "20000400");
    EXPECT_EQ(state["reads"], nlohmann::json({"401F4410", "401F4420"}));
    EXPECT_EQ(state["dropped_bytes"], 0);
}

TEST(SdpSerial, FaultsGiveTheirResults) {
    struct Case {
        const char* fault;
        int expected;
        int fingerprint;  // afterwards
    } cases[] = {
        {"silent", 2, 2},
        // The downloader still waits for the rest of the file and takes the
        // status queries for file data.
        {"chatter", 3, 2},
        {"bad-status", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        SdpSim sim({"--fault", c.fault});
        ASSERT_FALSE(sim.path().empty());
        auto sdp = openSerial(sim.path());
        ASSERT_TRUE(sdp);
        // Large enough that the port's buffer makes the host wait for the
        // downloader to read (a pseudo-terminal does not pace a baud rate).
        EXPECT_EQ(sdp->writeLoader(pattern(64 * 1024), 0x20000000), c.expected);
        unsigned long id = 0;
        EXPECT_EQ(sdp->getFingerprint(id), c.fingerprint);
    }
}

// Before the i.MX path, the host tries the LPC dialogue on the same port:
// its bytes, and a command cut short, do not upset the downloader.
TEST(SdpSerial, StrayBytesBeforeTheCommands) {
    SdpSim sim({});
    ASSERT_FALSE(sim.path().empty());
    Serial_SDPLoader* port = new Serial_SDPLoader(sim.path().c_str());
    SDPLoader sdp;
    sdp.setLoader(port);
    ASSERT_EQ(sdp.init(), 0);
    EXPECT_EQ(port->writeData({0, '?'}), 1);
    EXPECT_EQ(port->writeData({0, 0x05, 0x05, 0x00}), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sdp.writeLoader(pattern(100), 0x20000000), 0);
    EXPECT_EQ(sim.state()["dropped_bytes"], 4);
}

// Commands go without the report number; a processor that never answers is
// given up after five status queries of 100 ms.
TEST(SdpSerialWaits, SilentProcessor) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto sdp = openSerial(pty.slavePath());
    ASSERT_TRUE(sdp);
    const auto start = Clock::now();
    EXPECT_EQ(sdp->writeLoader(pattern(64), 0x20000000), 2);
    const long long elapsed = msSince(start);
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 1500);
    Bytes status;
    SDPLoader::_createStatusPacket(status);
    Bytes expected;
    for (int i = 0; i < 5; ++i) {
        expected.insert(expected.end(), status.begin() + 1, status.end());
    }
    EXPECT_EQ(pty.Drain(std::chrono::milliseconds(100)), expected);
}

// A port whose other end went away ends every call at once.
TEST(SdpSerialWaits, PortGone) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Serial_SDPLoader* port = new Serial_SDPLoader(pty.slavePath().c_str());
    SDPLoader sdp;
    sdp.setLoader(port);
    ASSERT_EQ(sdp.init(), 0);
    pty.CloseMaster();
    const auto start = Clock::now();
    EXPECT_EQ(sdp.writeLoader(pattern(5000), 0x20000000), 2);
    unsigned long id = 0;
    EXPECT_EQ(sdp.getFingerprint(id), 2);
    sdp.startLoader(0x20000400);
    Bytes data;
    EXPECT_EQ(port->readData(data, 1000), -1);
    EXPECT_LT(port->writeData({0, 1, 2, 3}), 0);
    EXPECT_LT(msSince(start), 300);
}

// A port that takes nothing more (nobody reads the other end) stops a write
// after about a second without progress.
TEST(SdpSerialWaits, WriteThatStalls) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Serial_SDPLoader port(pty.slavePath().c_str());
    ASSERT_TRUE(port.init());
    Bytes huge(1 << 20, 0x55);
    const auto start = Clock::now();
    const long written = port.writeData(huge);
    const long long elapsed = msSince(start);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<long>(huge.size() - 1));
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 2500);
}

TEST(SdpSerialOpen, ReasonsItCannotOpen) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Serial_SDPLoader holder(pty.slavePath().c_str());
    ASSERT_TRUE(holder.init());
    struct Case {
        const char* name;
        std::string path;
        int error;
        const char* text;
    } cases[] = {
        {"missing", "/dev/nonexistent-port", ENOENT, "not found"},
        {"not a terminal", "/dev/null", ENOTTY, "not a serial port"},
        {"held by another user", pty.slavePath(), EBUSY, "in use by another process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SDPLoader sdp;
        sdp.setLoader(new Serial_SDPLoader(c.path.c_str()));
        EXPECT_EQ(sdp.init(), 6);
        EXPECT_EQ(sdp.initError(), c.error);
        EXPECT_STREQ(SDPLoader::initErrorText(sdp.initError()), c.text);
    }
    SDPLoader none;
    EXPECT_EQ(none.init(), 1);
    EXPECT_FALSE(none.setLoader(nullptr));
}

// Run as an unprivileged user in a child (root may open anything).
TEST(SdpSerialOpen, PermissionDenied) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0600), 0);
    const int status = qxtest::RunUnprivileged([&pty] {
        Serial_SDPLoader port(pty.slavePath().c_str());
        return port.init() ? 0 : port.initError();
    });
    if (status == qxtest::kCannotDropPrivileges) {
        GTEST_SKIP() << "cannot drop privileges here";
    }
    EXPECT_EQ(status, EACCES);
}

// A client that has finished leaves the port usable by the next one, also
// while another process holds the terminal open (as a simulator does).
TEST(SdpSerialOpen, ReleasesThePort) {
    qxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0666), 0);
    {
        Serial_SDPLoader first(pty.slavePath().c_str());
        ASSERT_TRUE(first.init());
    }
    const int status = qxtest::RunUnprivileged([&pty] {
        Serial_SDPLoader next(pty.slavePath().c_str());
        return next.init() ? 0 : next.initError();
    });
    if (status == qxtest::kCannotDropPrivileges) {
        GTEST_SKIP() << "cannot drop privileges here";
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
