// Where the local store lives: <base>/updater, base being -i or ~/.tessaro; created when missing.
#pragma once

#include <string>

#include "app/Parameters.h"
#include "output/UpdaterDisplayInterface.h"

inline constexpr const char* TESSARO_DIRECTORY_NAME = ".tessaro";
inline constexpr const char* STORE_DIRECTORY_NAME = "updater";
inline constexpr unsigned STORE_DIRECTORY_MODE = 0755;

// Fills storageDirectory and creates it. False when the home directory cannot be read (debug log
// only) or the directory cannot be created (error message).
bool SetupStorageDirectory(const Parameters& params, UpdaterDisplayInterface& display,
                           std::string& storageDirectory);
