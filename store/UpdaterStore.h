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

    // Makes sure the root exists; throws std::runtime_error when it cannot.
    explicit UpdaterStore(const char* root);

    const char* BasePath() const;
    UpdaterStoreItem AddDevice(uint32_t serial);
    UpdaterStoreItem AddDevice(const char* name);
    bool FindDevice(uint32_t serial, UpdaterStoreItem* item);
    // The root's directory named exactly name; item may be null.
    bool FindDevice(const char* name, UpdaterStoreItem* item);
    // Appends one item per visible (not dot-prefixed) entry of the device's directory.
    bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items);

    // Ensure-directory of the store: creates path when missing, throws when it cannot or
    // when a file is in the way.
    static void EnsureDirectory(const std::string& path);
    enum class Match { ExactDirectory, NameContains };
    // The first entry of directory that is the directory called name, or whose own name contains name.
    static bool FindEntry(const std::string& directory, const char* name, UpdaterStoreItem* item,
                          Match match);

  private:
    std::string root_;
};
