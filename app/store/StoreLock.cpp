#include "app/store/StoreLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "app/store/BuildPath.h"

namespace {

constexpr const char kLockDirectory[] = ".locks";
constexpr unsigned kOpenAttempts = 10;
constexpr unsigned kHolderReadAttempts = 20;  // 5 ms apart: the holder writes right after locking
constexpr unsigned kHolderReadDelayUs = 5000;

// The locks this process holds, by path: the descriptor, how many StoreLock
// objects share it, and the process that took it (a child made by fork
// inherits the table, not the locks).
struct Entry {
    int fd;
    unsigned users;
    pid_t owner;
};
std::mutex registryMutex;
std::map<std::string, Entry> registry;

StoreLock::Outcome _outcome_of(int error) {
    switch (error) {
        case EROFS:
        case EACCES:
        case EPERM:
            return StoreLock::ReadOnly;
        case ENOSPC:
        case EDQUOT:
            return StoreLock::DiskFull;
        default:
            return StoreLock::Failed;
    }
}

// "pid <pid>: <command line>" of this process.
std::string _self_description() {
    std::string command;
    FILE* file = fopen("/proc/self/cmdline", "rb");
    if (file != nullptr) {
        int c;
        while ((c = fgetc(file)) != EOF) {
            command.push_back(c == '\0' ? ' ' : static_cast<char>(c));
        }
        fclose(file);
    }
    while (!command.empty() && command.back() == ' ') {
        command.pop_back();
    }
    return "pid " + std::to_string(getpid()) + ": " + command;
}

// What the holder wrote into the lock file; it may not have written yet.
std::string _read_holder(int fd) {
    for (unsigned attempt = 0; attempt < kHolderReadAttempts; ++attempt) {
        char text[1024];
        const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
        if (n > 0) {
            std::string holder(text, static_cast<size_t>(n));
            while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) {
                holder.pop_back();
            }
            return holder;
        }
        usleep(kHolderReadDelayUs);
    }
    return "another process";
}

bool _write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return fsync(fd) == 0 || errno == EINVAL;
}

}  // namespace

StoreLock::~StoreLock() {
    Release();
}

std::string StoreLock::ModuleName(unsigned serialNumber) {
    char name[16];
    snprintf(name, sizeof(name), "%08X", serialNumber);
    return name;
}

std::string StoreLock::PortName(const std::string& port) {
    std::string name = "port-" + port;
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name;
}

StoreLock::Outcome StoreLock::Acquire(const std::string& storePath, const std::string& name) {
    Release();
    holder.clear();
    reason.clear();
    const std::string directory = BuildPath(storePath.c_str(), kLockDirectory);
    const std::string path = BuildPath(directory.c_str(), (name + ".lock").c_str());

    std::lock_guard<std::mutex> guard(registryMutex);
    auto held = registry.find(path);
    if (held != registry.end() && held->second.owner == getpid()) {
        ++held->second.users;
        key = path;
        return Held;
    }
    if (held != registry.end()) {
        registry.erase(held);  // the parent's, inherited through fork
    }

    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        reason = strerror(errno);
        return _outcome_of(errno);
    }
    // A holder removes its file when it lets go; a file opened just before
    // that is no longer the lock, so the open is repeated until the locked
    // file is the one at the path.
    for (unsigned attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            reason = strerror(errno);
            return _outcome_of(errno);
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                holder = _read_holder(fd);
                close(fd);
                return Busy;
            }
            reason = strerror(error);
            close(fd);
            return _outcome_of(error);
        }
        struct stat opened {};
        struct stat named {};
        if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0 ||
            opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
            close(fd);
            continue;
        }
        if (ftruncate(fd, 0) != 0 || !_write_all(fd, _self_description() + "\n")) {
            const int error = errno;
            reason = strerror(error);
            unlink(path.c_str());
            close(fd);
            return _outcome_of(error);
        }
        registry[path] = Entry{fd, 1, getpid()};
        key = path;
        return Held;
    }
    reason = "the lock file keeps being replaced";
    return Failed;
}

void StoreLock::Release() {
    if (key.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(registryMutex);
    auto held = registry.find(key);
    if (held != registry.end() && held->second.owner == getpid() && --held->second.users == 0) {
        // Removed while still locked, so nobody can lock a file that is
        // about to vanish without seeing it vanish (see Acquire).
        unlink(key.c_str());
        close(held->second.fd);
        registry.erase(held);
    }
    key.clear();
}
