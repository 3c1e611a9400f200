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

    // Guards the library's setting text (which it frees when the setting
    // changes) and the backup, for the moment of a read or a write only, so a
    // plain read never waits for a holder of the lock above.
    std::mutex settingMutex;
    std::string backup;  // written by the holder, under settingMutex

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

// The library's setting, copied while no one of ours can change it.
std::string currentSetting() {
    if (!cvCzmq_Init()) return "";
    std::lock_guard<std::mutex> guard(beaconLock().settingMutex);
    const char* value = zsys_interface();
    return value ? value : "";
}

std::string backupSetting() {
    std::lock_guard<std::mutex> guard(beaconLock().settingMutex);
    return beaconLock().backup;
}

void applySetting(const char* interfaceText, bool saveBackup) {
    if (!cvCzmq_Init()) return;
    std::lock_guard<std::mutex> guard(beaconLock().settingMutex);
    if (saveBackup) {
        const char* value = zsys_interface();
        beaconLock().backup = value ? value : "";
    }
    zsys_set_interface(interfaceText);
}

bool setAndLock(const char* interfaceText, bool saveBackup) {
    if (!zBeaconInterface_isValid(interfaceText)) return false;
    BeaconInterfaceLock& lock = beaconLock();
    if (!lock.acquire()) return false;
    applySetting(interfaceText, saveBackup);
    cvTrace(CV_TRACE_BEACON, "beacon interface: set to \"%s\"\n", interfaceText);
    return true;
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
    const std::string backup = backupSetting();
    applySetting(backup.c_str(), false);
    cvTrace(CV_TRACE_BEACON, "beacon interface: restored \"%s\"\n", backup.c_str());
    lock.release();
}

// The plain reads never take the lock: they must not wait out a discovery.
const char* zBeaconInterface_get(void) { return reply(currentSetting()); }

const char* zBeaconInterface_getBackup(void) { return reply(backupSetting()); }

const char* zBeaconInterface_getAndLock(void) {
    if (!beaconLock().acquire()) return nullptr;
    return reply(currentSetting());
}

const char* zBeaconInterface_getBackupAndLock(void) {
    if (!beaconLock().acquire()) return nullptr;
    return reply(backupSetting());
}

}  // extern "C"
