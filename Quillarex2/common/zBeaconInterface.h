// The process-wide lock around CZMQ's interface setting. A CZMQ beacon reads
// that setting when it is made, so everyone who makes a beacon sets the
// interface it wants and makes the beacon under this lock.
#ifndef QUILLAREX_ZBEACONINTERFACE_H
#define QUILLAREX_ZBEACONINTERFACE_H

#include <string>

// Both take only a dotted IPv4 address, "" or "*" (anything else: false and
// no lock), then lock and set CZMQ's interface; the backup form first saves
// the current setting for zBeaconInterface_restoreAndUnlock.
bool zBeaconInterface_setAndLock(const char* networkInterface);
bool zBeaconInterface_backupSetAndLock(const char* networkInterface);
void zBeaconInterface_unlock();
// Puts the saved setting back, then unlocks.
void zBeaconInterface_restoreAndUnlock();

// The current setting, and the saved one; the ...AndLock forms lock first
// (release with zBeaconInterface_unlock).
std::string zBeaconInterface_get();
std::string zBeaconInterface_getAndLock();
std::string zBeaconInterface_getBackup();
std::string zBeaconInterface_getBackupAndLock();

#endif
