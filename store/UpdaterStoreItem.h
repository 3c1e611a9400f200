// One entry of the local store: a device directory, or a file inside one, with its settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/base/cvErrors.h"
#include "store/BirdFile.h"
#include "store/KeyValueStore.h"

enum store_item_t : uint8_t {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_NONE = 2,
};

class UpdaterStoreItem {
  public:
    UpdaterStoreItem();
    // Loads settings from directory/name/.settings (creating it where that is possible).
    UpdaterStoreItem(const char* directory, const char* name, store_item_t kind);

    bool IsValid() const;
    // Writes directory/name/file, replacing an existing file in one step (keeping its permissions).
    // `error`, when given, receives the errno of a failure.
    cvErr WriteFile(const char* file, const unsigned char* data, uint64_t length, int* error = nullptr);
    // Throws std::runtime_error("Invalid bird <path>") when the header check fails or the file is a
    // symbolic link.
    BirdFile ReadBirdFile(const char* file);
    // directory/name/file.
    std::string Path(const char* file) const;
    bool FileExists(const char* file);

    std::string directory;
    std::string name;
    store_item_t kind;
    KeyValueStore settings;
};
