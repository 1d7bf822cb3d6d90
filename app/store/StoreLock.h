// One worker per module: an advisory lock on a file in the store's ".locks"
// directory, held with flock(2). The kernel drops the lock when its holder
// dies, so a lock left by a killed process never blocks anyone. The file
// names its holder (process id and command line) so that a refused process
// can say who is in the way; the holder removes it when it lets go.
//
// Locks are re-entrant within a process: an operation that takes a lock
// another operation of the same process already holds (an update that
// downloads, a recovery that identifies the chip) shares it.
#ifndef APP_STORE_STORELOCK_H
#define APP_STORE_STORELOCK_H

#include <string>

class StoreLock {
  public:
    enum Outcome {
        Held,      // the lock is ours
        Busy,      // another process holds it; Holder() names it
        ReadOnly,  // the store cannot be written
        DiskFull,  // the store's file system has no room
        Failed     // any other system error; Reason() has its text
    };

    StoreLock() = default;
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // Takes the lock named `name` (a bare file name without "/") in the store
    // at `storePath`, without waiting. Releases any lock this object held.
    Outcome Acquire(const std::string& storePath, const std::string& name);

    // Lets go of the lock (also done by the destructor).
    void Release();

    // After Busy: "pid <pid>: <command line>" of the holder, or what is
    // known of it.
    const std::string& Holder() const { return holder; }
    // After ReadOnly, DiskFull or Failed: the system's error text.
    const std::string& Reason() const { return reason; }

    // The lock name for a module serial number ("40F5849A") and for a port
    // ("port-" and the path with "/" replaced by "_").
    static std::string ModuleName(unsigned serialNumber);
    static std::string PortName(const std::string& port);

  private:
    std::string key;  // directory/name while held
    std::string holder;
    std::string reason;
};

#endif
