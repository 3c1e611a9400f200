#include "store/UpdaterStoreItem.h"

#include <stdexcept>

#include "store/AtomicFileWriter.h"
#include "store/BuildPath.h"
#include "store/UpdaterStore.h"

UpdaterStoreItem::UpdaterStoreItem() : kind(STORE_ITEM_NONE) {}

UpdaterStoreItem::UpdaterStoreItem(const char* dir, const char* entryName, store_item_t entryKind)
    : directory(dir != nullptr ? dir : ""), name(entryName != nullptr ? entryName : ""), kind(entryKind) {
    settings.Load(
        BuildPath(directory.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

bool UpdaterStoreItem::IsValid() const { return !directory.empty() && !name.empty(); }

cvErr UpdaterStoreItem::WriteFile(const char* file, const unsigned char* data, uint64_t length) {
    if (data == nullptr || file == nullptr) return cvErrNotFound;
    AtomicFileWriter writer(BuildPath(directory.c_str(), name.c_str(), file, nullptr));
    if (!writer.Ok()) return cvErrNotFound;
    if (!writer.Write(data, length)) return cvErrIO;
    return writer.Commit() ? cvErrNone : cvErrIO;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* file) {
    std::string path = BuildPath(directory.c_str(), name.c_str(), file != nullptr ? file : "", nullptr);
    if (!BirdFile::VerifyFile(path.c_str())) throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path.c_str());
}

bool UpdaterStoreItem::FileExists(const char* file) {
    return UpdaterStore::FindEntry(BuildPath(directory.c_str(), name.c_str(), nullptr), file, nullptr,
                                   UpdaterStore::Match::NameContains);
}
