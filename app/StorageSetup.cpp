#include "app/StorageSetup.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "common/base/cvDirectory.h"
#include "output/Log.h"
#include "store/BuildPath.h"

namespace {
// Why the store directory cannot be had: the first component of its path that is not a directory
// and cannot be made one, with the system's reason.
std::string store_problem(const std::string& path) {
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = end == std::string::npos ? path : path.substr(0, end);
        struct stat info {};
        if (stat(prefix.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return prefix + ": Not a directory";
        } else if (errno != ENOENT) {
            return prefix + ": " + strerror(errno);
        } else if (mkdir(prefix.c_str(), STORE_DIRECTORY_MODE) != 0 && errno != EEXIST) {
            return "cannot create " + prefix + ": " + strerror(errno);
        }
        if (end == std::string::npos) break;
    }
    return "cannot create " + path;
}
}  // namespace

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
        display.cause("%s", store_problem(storageDirectory).c_str());
        return false;
    }
    return true;
}
