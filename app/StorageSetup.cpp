#include "app/StorageSetup.h"

#include "output/Log.h"
#include "common/base/cvDirectory.h"
#include "store/BuildPath.h"

bool SetupStorageDirectory(const Parameters& params, UpdaterDisplayInterface& display,
                           std::string& storageDirectory) {
    std::string base;
    if (!params.storageDirectory.empty()) {
        base = params.storageDirectory;
    } else {
        char home[HOME_DIRECTORY_SIZE];
        cvErr result = cvDirectory_GetHomeDirectory(home, sizeof home);
        if (result != cvErrNone) {
            Log::log(DEBUG_APP, "cvDirectory_GetHomeDirectory failed: %u (%s)\n", result,
                     cvError_GetErrorText(result));
            return false;
        }
        base = BuildPath(home, TESSARO_DIRECTORY_NAME, nullptr);
    }
    storageDirectory = BuildPath(base.c_str(), STORE_DIRECTORY_NAME, nullptr);
    if (cvDirectory_Ensure(storageDirectory.c_str(), STORE_DIRECTORY_MODE) != cvErrNone) {
        display.message(UpdaterDisplayInterface::error, "Could not find updater directory at %s",
                        storageDirectory.c_str());
        return false;
    }
    return true;
}
