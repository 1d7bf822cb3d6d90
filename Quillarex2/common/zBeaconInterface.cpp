/*
 * Guards CZMQ's process-wide interface setting with one mutex. The set, backup-set and
 * get-and-lock calls each leave the mutex held, so the caller can make its beacon while the
 * setting stays as chosen. The caller releases it with the unlock or the restore call. The backup
 * string keeps the setting as it was before the last backup-and-set, for restore to put back.
 */
#include "common/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>

#include "common/aDebug.h"

namespace {

std::mutex _interfaceLock;

// Made on first use and kept for the life of the process. The reserve gives room for typical
// setting texts up front.
std::string& _backupInterface() {
    static std::string* backup = [] {
        std::string* made = new std::string;
        made->reserve(100);
        return made;
    }();
    return *backup;
}

bool sAcceptable(const char* networkInterface) {
    if (networkInterface == nullptr) {
        return false;
    }
    in_addr parsed{};
    return networkInterface[0] == '\0' || std::strcmp(networkInterface, "*") == 0 ||
           inet_pton(AF_INET, networkInterface, &parsed) == 1;
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* networkInterface) {
    if (!sAcceptable(networkInterface)) {
        return false;
    }
    _interfaceLock.lock();
    zsys_set_interface(networkInterface);
    aDebug_Printf(aDEBUG_AREA_BEACON, "beacon interface \"%s\"", networkInterface);
    return true;
}

bool zBeaconInterface_backupSetAndLock(const char* networkInterface) {
    if (!sAcceptable(networkInterface)) {
        return false;
    }
    _interfaceLock.lock();
    // Read under the lock, so the saved value is the one this caller replaces and restore puts
    // back.
    _backupInterface() = zsys_interface();
    zsys_set_interface(networkInterface);
    aDebug_Printf(aDEBUG_AREA_BEACON, "beacon interface \"%s\" (was \"%s\")", networkInterface,
                  _backupInterface().c_str());
    return true;
}

void zBeaconInterface_unlock() {
    _interfaceLock.unlock();
}

void zBeaconInterface_restoreAndUnlock() {
    // Expects the lock taken by zBeaconInterface_backupSetAndLock; the unlock releases that hold.
    zsys_set_interface(_backupInterface().c_str());
    _interfaceLock.unlock();
}

// Reads without the lock, so the value may change before the caller uses it.
std::string zBeaconInterface_get() {
    return zsys_interface();
}

std::string zBeaconInterface_getAndLock() {
    _interfaceLock.lock();
    return zsys_interface();
}

std::string zBeaconInterface_getBackup() {
    return _backupInterface();
}

std::string zBeaconInterface_getBackupAndLock() {
    _interfaceLock.lock();
    return _backupInterface();
}
