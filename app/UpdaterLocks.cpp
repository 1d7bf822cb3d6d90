/*
 * Turns the outcome of a store lock attempt into a yes-or-no answer, and tells the user through
 * the display why a module or port lock could not be taken. Both public functions build a lock
 * name and a readable label, then hand them to one shared helper. On success the caller's
 * StoreLock holds the lock.
 */
#include "app/UpdaterLocks.h"

#include <cstdio>

#include "app/TerminalText.h"

namespace {

bool _lock(UpdaterDisplayInterface& display, StoreLock& lock, const std::string& storePath,
           const std::string& name, const std::string& what) {
    const auto Error = UpdaterDisplayInterface::Error;
    // Every outcome other than Held returns false after exactly one Error message. Failed leaves
    // the switch and gets the generic message below, as would any value the switch does not list.
    switch (lock.Acquire(storePath, name)) {
        case StoreLock::Held:
            return true;
        case StoreLock::Busy:
            display.message(Error,
                            "%s is in use by another process (%s); try again when it has finished",
                            what.c_str(), EscapeControl(lock.Holder()).c_str());
            return false;
        case StoreLock::ReadOnly:
            display.message(Error, "Cannot work on %s: the store %s is read-only (%s)",
                            what.c_str(), EscapeControl(storePath).c_str(), lock.Reason().c_str());
            return false;
        case StoreLock::DiskFull:
            display.message(Error, "Cannot work on %s: the disk of the store %s is full (%s)",
                            what.c_str(), EscapeControl(storePath).c_str(), lock.Reason().c_str());
            return false;
        case StoreLock::Failed:
            break;
    }
    display.message(Error, "Cannot lock %s in the store %s: %s", what.c_str(),
                    EscapeControl(storePath).c_str(), lock.Reason().c_str());
    return false;
}

}  // namespace

bool _lock_module(UpdaterDisplayInterface& display, StoreLock& lock, const std::string& storePath,
                  unsigned serialNumber) {
    char what[32];
    // Eight uppercase hex digits, zero-padded: serial 0x1A2B becomes "Module [00001A2B]", 17
    // characters, well inside the 32-byte buffer.
    snprintf(what, sizeof(what), "Module [%08X]", serialNumber);
    return _lock(display, lock, storePath, StoreLock::ModuleName(serialNumber), what);
}

bool _lock_port(UpdaterDisplayInterface& display, StoreLock& lock, const std::string& storePath,
                const std::string& port) {
    return _lock(display, lock, storePath, StoreLock::PortName(port), "Port " + port);
}
