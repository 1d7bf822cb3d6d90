// Taking the store's locks for an Updater operation, with the message the
// user sees when another process is working on the same module or port.
#ifndef APP_UPDATERLOCKS_H
#define APP_UPDATERLOCKS_H

#include <string>

#include "app/UpdaterDisplayInterface.h"
#include "app/store/StoreLock.h"

// Locks module `serialNumber` in the store at `storePath`. False after an
// Error message: the module is in use by another process (named), or the
// store cannot take the lock (read-only, full).
bool _lock_module(UpdaterDisplayInterface& display, StoreLock& lock, const std::string& storePath,
                  unsigned serialNumber);

// The same for a recovery port, whose module is not known yet.
bool _lock_port(UpdaterDisplayInterface& display, StoreLock& lock, const std::string& storePath,
                const std::string& port);

#endif
