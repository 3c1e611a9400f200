// -L: the builds already in the device's directory of the local store, with the version
// text read from each image.
#include <stdexcept>

#include "output/Log.h"
#include "store/BirdFile.h"
#include "store/BuildPath.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"

namespace {

// The version text of a stored image; empty when the file fails its header check or cannot be read.
std::string stored_version(const UpdaterStoreItem& item) {
    if (!item.IsValid()) return "";
    std::string path = BuildPath(item.directory.c_str(), item.name.c_str(), nullptr);
    if (!BirdFile::VerifyFile(path.c_str())) {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
        return "";
    }
    std::string version;
    try {
        version = BirdFile(path.c_str()).GetVersion();
    } catch (const std::exception&) {
        // Passed the header check but does not load (or not in the memory there is): listed without
        // a version.
    }
    if (!version.empty())
        Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: %s\n", path.c_str(),
                 version.c_str());
    return version;
}

}  // namespace

BuildList Updater::Get_BuildListLocal(unsigned serial) {
    BuildList builds;
    auto store = _createUpdaterStore(display, storageDirectory, "Get_BuildListLocal");
    if (!store) return builds;
    std::vector<UpdaterStoreItem> items;
    try {
        store->FindLocalBuilds(serial, items);
    } catch (const std::exception& e) {
        display.message(UpdaterDisplayInterface::error, "Could not list the stored builds of %08X", serial);
        display.cause("%s", e.what());
        return builds;
    }
    for (const auto& item : items) {
        std::string build = item.name.substr(0, item.name.find(BirdFile::FILE_EXTENSION));
        // Two names that differ only after ".bird" give one entry: the first one listed.
        builds.emplace(build, stored_version(item));
    }
    return builds;
}
