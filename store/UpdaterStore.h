// The local firmware store: one directory per device (named "%08X" by serial number)
// holding its .settings file and downloaded BUILD.bird images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/UpdaterStoreItem.h"

class UpdaterStore {
  public:
    // Permissions of the directories the store creates.
    static constexpr uint32_t DIRECTORY_MODE = 0755;

    // Makes sure the root exists; throws std::runtime_error when it cannot, or when the root or a
    // folder above it is not safe to use (StoreSafety.h).
    explicit UpdaterStore(const char* root);

    const char* BasePath() const;
    // Throws std::runtime_error when the device folder cannot be made, or is a symbolic link, or
    // is owned or writable by someone else.
    UpdaterStoreItem AddDevice(uint32_t serial);
    UpdaterStoreItem AddDevice(const char* name);
    bool FindDevice(uint32_t serial, UpdaterStoreItem* item);
    // The root's directory named exactly name; item may be null. A device folder that is not safe to
    // use (see AddDevice) is not found.
    bool FindDevice(const char* name, UpdaterStoreItem* item);
    // Appends one item per visible (not dot-prefixed) entry of the device's directory. Throws
    // std::runtime_error when the device folder is not safe to use.
    bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items);

    // Ensure-directory of the store: creates path when missing, throws when it cannot or
    // when a file (or, with followLinks false, a symbolic link) is in the way.
    static void EnsureDirectory(const std::string& path, bool followLinks = true);
    enum class Match { ExactDirectory, NameContains };
    // The first entry of directory that is the directory called name, or whose own name contains name.
    static bool FindEntry(const std::string& directory, const char* name, UpdaterStoreItem* item,
                          Match match);

  private:
    std::string root_;
};
