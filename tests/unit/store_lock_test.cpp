// The store's per-module locks between processes: a second process is told
// who holds the lock, a holder that dies without letting go blocks nobody,
// and locks of one process nest.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/store/StoreLock.h"
#include "common/aDirectory.h"

namespace {

// Gives each test a fresh directory made by mkdtemp as the store; lock files are expected at
// store/.locks/<name>.lock.
class StoreLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so pattern holds the real path afterwards.
        std::string pattern = "/tmp/store-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        store = pattern;
    }
    // Deleting the whole tree also removes lock files that a leaking test left behind.
    void TearDown() override { aDirectory_DeleteTree(store.c_str()); }

    std::string LockFile(const std::string& name) const {
        return store + "/.locks/" + name + ".lock";
    }
    // The whole file text; empty when the file does not exist.
    std::string Contents(const std::string& name) const {
        std::ifstream in(LockFile(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Exists(const std::string& name) const { return access(LockFile(name).c_str(), F_OK) == 0; }

    // Runs body in a child process and returns its exit status.
    static int InChild(const std::function<int()>& body) {
        // The child leaves through _exit with body's result, so it runs no static destructors or
        // exit handlers and never goes on into the remaining tests; a child that did not exit
        // normally yields -1, and only the low 8 bits of a result survive.
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string store;
};

TEST_F(StoreLockTest, AnotherProcessIsRefusedAndToldWhoHoldsTheLock) {
    StoreLock lock;
    ASSERT_EQ(lock.Acquire(store, "40F5849A"), StoreLock::Held);
    const std::string self = "pid " + std::to_string(getpid()) + ": ";
    EXPECT_EQ(Contents("40F5849A").rfind(self, 0), 0u) << Contents("40F5849A");

    // Holder() is expected to equal the lock file's text without its final character.
    const std::string expectedHolder =
        Contents("40F5849A").substr(0, Contents("40F5849A").size() - 1);
    // A fresh StoreLock in another process must get Busy, while a different module's lock is still
    // free there.
    EXPECT_EQ(InChild([&] {
                  StoreLock other;
                  if (other.Acquire(store, "40F5849A") != StoreLock::Busy)
                      return 1;
                  if (other.Holder() != expectedHolder)
                      return 2;
                  // Another module is free.
                  return other.Acquire(store, "0BAD0001") == StoreLock::Held ? 0 : 3;
              }),
              0);

    lock.Release();
    EXPECT_FALSE(Exists("40F5849A")) << "a released lock leaves no file";
    EXPECT_EQ(InChild([&] {
                  StoreLock other;
                  return other.Acquire(store, "40F5849A") == StoreLock::Held ? 0 : 1;
              }),
              0);
}

TEST_F(StoreLockTest, AHolderThatDiesWithoutLettingGoBlocksNobody) {
    // The child takes the lock and ends without releasing it, as a killed
    // process would.
    ASSERT_EQ(InChild([&] {
                  // Allocated and never deleted, and _exit skips destructors, so the lock file
                  // stays behind as it would after a kill.
                  auto* leaked = new StoreLock();
                  return leaked->Acquire(store, "40F5849A") == StoreLock::Held ? 0 : 1;
              }),
              0);
    ASSERT_TRUE(Exists("40F5849A"));
    StoreLock lock;
    // The parent still gets the lock, and the file is rewritten with the parent's own pid.
    EXPECT_EQ(lock.Acquire(store, "40F5849A"), StoreLock::Held);
    EXPECT_EQ(Contents("40F5849A").rfind("pid " + std::to_string(getpid()) + ": ", 0), 0u);
}

TEST_F(StoreLockTest, LocksOfOneProcessNest) {
    StoreLock outer;
    ASSERT_EQ(outer.Acquire(store, "40F5849A"), StoreLock::Held);
    {
        StoreLock inner;
        // A second lock on the same module in the holding process succeeds; its destruction at the
        // end of the block must not remove the file.
        EXPECT_EQ(inner.Acquire(store, "40F5849A"), StoreLock::Held);
    }
    EXPECT_TRUE(Exists("40F5849A")) << "the outer holder still holds it";
    EXPECT_EQ(InChild([&] {
                  StoreLock other;
                  return other.Acquire(store, "40F5849A") == StoreLock::Busy ? 0 : 1;
              }),
              0);
    outer.Release();
    EXPECT_FALSE(Exists("40F5849A"));
}

TEST(StoreLockNames, ModulesAndPorts) {
    // Module names are eight uppercase hex digits; port names get a port- prefix, with each slash
    // turned into an underscore.
    EXPECT_EQ(StoreLock::ModuleName(0x40F5849A), "40F5849A");
    EXPECT_EQ(StoreLock::ModuleName(0xDEADDEAD), "DEADDEAD");
    EXPECT_EQ(StoreLock::PortName("/dev/ttyUSB0"), "port-_dev_ttyUSB0");
    EXPECT_EQ(StoreLock::PortName("USB"), "port-USB");
}

}  // namespace
