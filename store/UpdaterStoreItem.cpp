/*
 * Gives each store item its paths, directory/name/file, and reads and writes files there. Writes
 * go through AtomicFileWriter. Image reads refuse symbolic links and files failing BirdFile's
 * check. Existence checks search the item's folder by part of a name.
 */
#include "store/UpdaterStoreItem.h"

#include <sys/stat.h>

#include <stdexcept>

#include "store/AtomicFileWriter.h"
#include "store/BuildPath.h"
#include "store/UpdaterStore.h"

UpdaterStoreItem::UpdaterStoreItem() : kind(STORE_ITEM_NONE) {}

UpdaterStoreItem::UpdaterStoreItem(const char* dir, const char* entryName, store_item_t entryKind)
    : directory(dir != nullptr ? dir : ""), name(entryName != nullptr ? entryName : ""), kind(entryKind) {
    // Every item built, including each one found or listed, loads settings from this path.
    settings.Load(
        BuildPath(directory.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

bool UpdaterStoreItem::IsValid() const { return !directory.empty() && !name.empty(); }

cvErr UpdaterStoreItem::WriteFile(const char* file, const unsigned char* data, uint64_t length, int* error) {
    // Null data or file give the same code as a writer that could not open.
    if (data == nullptr || file == nullptr) return cvErrNotFound;
    AtomicFileWriter writer(Path(file));
    cvErr result = cvErrNone;
    if (!writer.Ok())
        result = cvErrNotFound;
    else if (!writer.Write(data, length) || !writer.Commit())
        result = cvErrIO;
    // A success leaves error at 0; otherwise it takes the writer's errno.
    if (error != nullptr) *error = result == cvErrNone ? 0 : writer.Error();
    return result;
}

std::string UpdaterStoreItem::Path(const char* file) const {
    return BuildPath(directory.c_str(), name.c_str(), file != nullptr ? file : "", nullptr);
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* file) {
    std::string path = Path(file);
    // An image in the store is a file of the store, never a link to somewhere else.
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        throw std::runtime_error("Invalid bird " + path + " (a symbolic link)");
    if (!BirdFile::VerifyFile(path.c_str())) throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path.c_str());
}

bool UpdaterStoreItem::FileExists(const char* file) {
    // A hidden file counts only when file itself starts with '.'.
    return UpdaterStore::FindEntry(BuildPath(directory.c_str(), name.c_str(), nullptr), file, nullptr,
                                   UpdaterStore::Match::NameContains);
}
