// The beacon library keeps one network-interface setting for the whole
// process, read when a beacon agent is configured. Every user that changes it
// takes this lock first and holds it until the agent is set up (and the old
// setting restored), so a beacon discovery and a sharing server's beacon
// set-up never interleave.
//
// Valid settings are a dotted IPv4 address, "" (the first usable interface)
// and "*" (broadcast on all). The lock is held by one thread at a time; only
// the holder can release it, and a thread does not take it twice.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Longest time a caller waits for another holder to release the lock.
#define ZBEACON_INTERFACE_LOCK_WAIT_MS 30000

// Takes the lock and sets the interface. False, without taking anything, for
// an invalid argument, when the caller already holds the lock, or when the
// lock stays taken longer than ZBEACON_INTERFACE_LOCK_WAIT_MS.
bool zBeaconInterface_setAndLock(const char* interfaceText);
// Like zBeaconInterface_setAndLock, but first saves the current setting.
bool zBeaconInterface_backupSetAndLock(const char* interfaceText);
// Releases the lock; does nothing unless the calling thread holds it.
void zBeaconInterface_unlock(void);
// Puts the saved setting back and releases the lock (holder only).
void zBeaconInterface_restoreAndUnlock(void);

// The current or saved setting. The text is a copy owned by the calling
// thread, valid until its next call here. The plain forms never wait for the
// lock; the ...AndLock forms take it first and return null when they cannot.
const char* zBeaconInterface_get(void);
const char* zBeaconInterface_getAndLock(void);
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);

// True when text is a setting the functions above accept.
bool zBeaconInterface_isValid(const char* interfaceText);

#ifdef __cplusplus
}
#endif
