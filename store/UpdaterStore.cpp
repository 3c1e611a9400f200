/*
 * Keeps the local firmware store on disk. The constructor checks the root folder's safety both
 * before and after creating it, and a device folder is made, found or listed only after
 * DeviceFolderProblem passes it. Finding and listing both walk a directory through
 * cvDirectory_List with a callback and a context struct: findCallback returns false once it has
 * decided, while listCallback always returns true so every entry is seen. Found items are rebuilt
 * from the entry's path, split at its last separator into directory and name.
 */
#include "store/UpdaterStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "output/Log.h"
#include "common/base/cvDirectory.h"
#include "store/BuildPath.h"
#include "store/StoreSafety.h"

namespace {

// Pads to eight upper-case hex digits, so serial 0x1234 becomes "00001234"; those nine bytes with
// the terminator fit in text.
std::string serialName(uint32_t serial) {
    char text[16];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// (directory, name) of a listed path: split at its last separator.
std::pair<std::string, std::string> splitPath(const char* path) {
    const char* sep = backwards_memcmp(path, cvDIR_PATH_SEP);
    // With no separator the whole path is the name and the directory is empty.
    if (sep == nullptr) return {"", path};
    return {std::string(path, static_cast<size_t>(sep - path)), sep + 1};
}

bool isDotEntry(const std::string& name) { return name == "." || name == ".."; }

// Shared between FindEntry and findCallback. wanted stays "" for a null name, which never equals a
// listed directory's name.
struct FindContext {
    const char* wanted = "";
    UpdaterStore::Match match = UpdaterStore::Match::ExactDirectory;
    bool found = false;
    std::string path;
    bool isDirectory = false;
    std::string unsafe;  // why a matching device folder was not used
};

// Dot entries and non-matching names return true so the walk goes on. A match returns false and is
// recorded; an unsafe device folder also returns false but leaves found unset.
bool findCallback(const cvDirectoryListData* entry, void* context) {
    auto* find = static_cast<FindContext*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size), find->wanted);
    auto [directory, name] = splitPath(entry->path);
    if (isDotEntry(name)) return true;
    // Only the entry's own name counts: the store's path may contain anything.
    if (find->match == UpdaterStore::Match::ExactDirectory) {
        // Under ExactDirectory a file with the wanted name is passed over.
        if (entry->isDirectory == 0 || name != find->wanted) return true;
    } else if (name.find(find->wanted) == std::string::npos || (name[0] == '.' && find->wanted[0] != '.')) {
        // Hidden names (a temporary file left by a crash) count only when asked for.
        return true;
    }
    if (find->match == UpdaterStore::Match::ExactDirectory) {
        // A device folder that is a symbolic link, or that others own or may write, is not used.
        std::string problem = DeviceFolderProblem(entry->path);
        if (!problem.empty()) {
            Log::log(DEBUG_Updater, "UpdaterStore: not using %s: %s\n", entry->path, problem.c_str());
            // The folder is reported as not found rather than thrown on; the reason is kept only
            // in unsafe.
            find->unsafe = problem;
            return false;
        }
    }
    find->found = true;
    find->path = entry->path;
    find->isDirectory = entry->isDirectory != 0;
    return false;
}

struct ListContext {
    std::vector<UpdaterStoreItem>* items;
};

bool listCallback(const cvDirectoryListData* entry, void* context) {
    auto* list = static_cast<ListContext*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size));
    auto [directory, name] = splitPath(entry->path);
    // This skips "." and "..", and any hidden entry such as a leftover temporary file.
    if (name.empty() || name[0] == '.') return true;
    list->items->emplace_back(directory.c_str(), name.c_str(),
                              entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

}  // namespace

// On any stat failure it tries to create the path. With followLinks false, lstat sees a link
// itself and throws on it; with stat, a link to a directory passes as an existing directory.
void UpdaterStore::EnsureDirectory(const std::string& path, bool followLinks) {
    struct stat info;
    if ((followLinks ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) {
        cvErr err = cvDirectory_Ensure(path.c_str(), DIRECTORY_MODE);
        if (err != cvErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                     std::to_string(err));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (S_ISDIR(info.st_mode)) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    } else if (S_ISLNK(info.st_mode)) {
        throw std::runtime_error("UpdaterStore: " + path + " is a symbolic link");
    } else {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    }
}

// A null root becomes empty and is refused at once.
UpdaterStore::UpdaterStore(const char* root) : root_(root != nullptr ? root : "") {
    if (root_.empty()) throw std::runtime_error("UpdaterStore: no store directory given");
    // Checked before anything is created in it, and again once it exists.
    std::string problem = StoreFolderProblem(root_);
    if (problem.empty()) {
        EnsureDirectory(root_);
        // The second check judges the folder as it now exists, owner and mode included.
        problem = StoreFolderProblem(root_);
    }
    if (!problem.empty()) throw std::runtime_error("UpdaterStore: refusing the store: " + problem);
}

const char* UpdaterStore::BasePath() const { return root_.c_str(); }

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) { return AddDevice(serialName(serial).c_str()); }

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    std::string path = BuildPath(root_.c_str(), name != nullptr ? name : "", nullptr);
    // The lstat form throws if a link sits where the device folder should be, before the safety
    // check runs.
    EnsureDirectory(path, false);
    std::string problem = DeviceFolderProblem(path);
    if (!problem.empty()) throw std::runtime_error("UpdaterStore: refusing the device folder: " + problem);
    return UpdaterStoreItem(root_.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) {
    return FindDevice(serialName(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
    return FindEntry(root_, name, item, Match::ExactDirectory);
}

// item is written only on a find, and the first match in listing order wins. With NameContains,
// "1300" matches both "1300.bird" and "old-1300.bird".
bool UpdaterStore::FindEntry(const std::string& directory, const char* name, UpdaterStoreItem* item,
                             Match match) {
    FindContext find;
    if (name != nullptr) find.wanted = name;
    find.match = match;
    // An unreadable directory simply finds nothing.
    cvDirectory_List(directory.c_str(), findCallback, &find);
    if (find.found && item != nullptr) {
        auto [dir, entry] = splitPath(find.path.c_str());
        *item = UpdaterStoreItem(dir.c_str(), entry.c_str(),
                                 find.isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    }
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", find.found ? "Found" : "Not Found",
             find.wanted);
    return find.found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) {
    std::string name = serialName(serial);
    std::string path = BuildPath(root_.c_str(), name.c_str(), nullptr);
    // Checked first, so an unsafe folder throws here instead of just not being found. A missing
    // folder passes and the call returns true with items untouched.
    std::string problem = DeviceFolderProblem(path);
    if (!problem.empty()) throw std::runtime_error("UpdaterStore: refusing the device folder: " + problem);
    if (!FindDevice(name.c_str(), nullptr)) return true;
    // Items are appended; whatever the vector held before stays.
    ListContext list{&items};
    cvDirectory_List(BuildPath(root_.c_str(), name.c_str(), nullptr).c_str(), listCallback, &list);
    return true;
}
