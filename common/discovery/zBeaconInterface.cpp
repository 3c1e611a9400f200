#include "common/discovery/internal/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/discovery/internal/cvCzmqInit.h"
#include "common/base/cvTrace.h"

namespace {

constexpr size_t kSettingCapacity = 100;

// Guards the beacon library's process-wide interface setting and our saved
// copy of it. A plain mutex would be undefined when released by a non-holder
// or taken twice, so ownership is tracked explicitly.
class BeaconInterfaceLock {
  public:
    bool acquire() {
        std::unique_lock<std::mutex> guard(stateMutex_);
        if (held_ && holder_ == std::this_thread::get_id()) return false;
        if (!released_.wait_for(guard, std::chrono::milliseconds(ZBEACON_INTERFACE_LOCK_WAIT_MS),
                                [this] { return !held_; })) {
            cvTrace(CV_TRACE_BEACON, "beacon interface: lock wait timed out\n");
            return false;
        }
        held_ = true;
        holder_ = std::this_thread::get_id();
        return true;
    }

    bool heldByCaller() {
        std::lock_guard<std::mutex> guard(stateMutex_);
        return held_ && holder_ == std::this_thread::get_id();
    }

    void release() {
        {
            std::lock_guard<std::mutex> guard(stateMutex_);
            if (!held_ || holder_ != std::this_thread::get_id()) return;
            held_ = false;
            holder_ = std::thread::id();
        }
        released_.notify_one();
    }

    // Only the holder touches the backup, so it needs no lock of its own
    // beyond the ownership above.
    std::string backup;

  private:
    std::mutex stateMutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::thread::id holder_;
};

BeaconInterfaceLock& beaconLock() {
    static BeaconInterfaceLock lock;
    return lock;
}

thread_local char t_reply[kSettingCapacity + 1];

const char* reply(const std::string& text) {
    strncpy(t_reply, text.c_str(), kSettingCapacity);
    t_reply[kSettingCapacity] = '\0';
    return t_reply;
}

// Reads the library's setting; callers hold the lock, because the library
// frees the old text when the setting changes.
std::string currentSetting() {
    cvCzmq_Init();
    const char* value = zsys_interface();
    return value ? value : "";
}

bool setAndLock(const char* interfaceText, bool saveBackup) {
    if (!zBeaconInterface_isValid(interfaceText)) return false;
    BeaconInterfaceLock& lock = beaconLock();
    if (!lock.acquire()) return false;
    if (saveBackup) lock.backup = currentSetting();
    cvCzmq_Init();
    zsys_set_interface(interfaceText);
    cvTrace(CV_TRACE_BEACON, "beacon interface: set to \"%s\"\n", interfaceText);
    return true;
}

// Runs read under the lock, taking it for the call unless the caller holds it.
template <typename Read>
const char* readLocked(Read read) {
    BeaconInterfaceLock& lock = beaconLock();
    if (lock.heldByCaller()) return reply(read());
    if (!lock.acquire()) return nullptr;
    const char* result = reply(read());
    lock.release();
    return result;
}

}  // namespace

extern "C" {

bool zBeaconInterface_isValid(const char* interfaceText) {
    if (!interfaceText) return false;
    if (interfaceText[0] == '\0' || strcmp(interfaceText, "*") == 0) return true;
    in_addr address;
    return inet_pton(AF_INET, interfaceText, &address) == 1;
}

bool zBeaconInterface_setAndLock(const char* interfaceText) { return setAndLock(interfaceText, false); }

bool zBeaconInterface_backupSetAndLock(const char* interfaceText) { return setAndLock(interfaceText, true); }

void zBeaconInterface_unlock(void) { beaconLock().release(); }

void zBeaconInterface_restoreAndUnlock(void) {
    BeaconInterfaceLock& lock = beaconLock();
    if (!lock.heldByCaller()) return;
    zsys_set_interface(lock.backup.c_str());
    cvTrace(CV_TRACE_BEACON, "beacon interface: restored \"%s\"\n", lock.backup.c_str());
    lock.release();
}

const char* zBeaconInterface_get(void) { return readLocked(currentSetting); }

const char* zBeaconInterface_getBackup(void) {
    return readLocked([] { return beaconLock().backup; });
}

const char* zBeaconInterface_getAndLock(void) {
    if (!beaconLock().acquire()) return nullptr;
    return reply(currentSetting());
}

const char* zBeaconInterface_getBackupAndLock(void) {
    if (!beaconLock().acquire()) return nullptr;
    return reply(beaconLock().backup);
}

}  // extern "C"
