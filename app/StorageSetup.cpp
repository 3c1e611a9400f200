/*
 * Works out the store path, <base>/updater, with base taken from -i or else built from the home
 * directory and the hidden folder name, then makes sure it exists. StoreFolderProblem returns an
 * empty string for an acceptable folder and otherwise the reason, which becomes the cause line.
 * The folder is checked before cvDirectory_Ensure creates anything and checked again afterwards.
 */
#include "app/StorageSetup.h"

#include <cerrno>
#include <cstring>

#include "output/Log.h"
#include "common/base/cvDirectory.h"
#include "store/BuildPath.h"
#include "store/StoreSafety.h"

bool SetupStorageDirectory(const Parameters& params, UpdaterDisplayInterface& display,
                           std::string& storageDirectory) {
    std::string base;
    if (!params.storageDirectory.empty()) {
        base = params.storageDirectory;
    } else {
        char home[HOME_DIRECTORY_SIZE];
        // A failure here returns false with only a debug log line; nothing is shown on the
        // display.
        cvErr result = cvDirectory_GetHomeDirectory(home, sizeof home);
        if (result != cvErrNone) {
            Log::log(DEBUG_APP, "cvDirectory_GetHomeDirectory failed: %u (%s)\n", result,
                     cvError_GetErrorText(result));
            return false;
        }
        base = BuildPath(home, TESSARO_DIRECTORY_NAME, nullptr);
    }
    storageDirectory = BuildPath(base.c_str(), STORE_DIRECTORY_NAME, nullptr);
    // A store in a folder someone else owns or may write into is refused before anything is made in
    // it, and checked again once it exists.
    std::string problem = StoreFolderProblem(storageDirectory);
    if (problem.empty()) {
        // Cleared so that a failure which sets no errno reads as 0 below and is reported as EACCES
        // rather than a stale earlier code.
        errno = 0;
        if (cvDirectory_Ensure(storageDirectory.c_str(), STORE_DIRECTORY_MODE) != cvErrNone) {
            // Copied at once because the display calls that follow may change errno.
            const int error = errno;
            display.message(UpdaterDisplayInterface::error, "Could not find updater directory at %s",
                            storageDirectory.c_str());
            display.cause("%s: %s", storageDirectory.c_str(), strerror(error != 0 ? error : EACCES));
            return false;
        }
        // Checked again now that the folder exists; a problem found here falls through to the
        // refusal below.
        problem = StoreFolderProblem(storageDirectory);
    }
    if (!problem.empty()) {
        display.message(UpdaterDisplayInterface::error, "Could not find updater directory at %s",
                        storageDirectory.c_str());
        display.cause("refusing the store: %s", problem.c_str());
        return false;
    }
    return true;
}
