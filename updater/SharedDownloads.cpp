#include "updater/SharedDownloads.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "store/BirdFile.h"

namespace {
// Longer than any download the server bounds let through at their slowest would be unusual; a
// waiter that gives up only costs a second request.
constexpr std::chrono::minutes kSharedWait{10};

struct Entry {
    enum class State { fetching, shareable, own } state = State::fetching;
    SharedImage image;
};

struct Cache {
    std::mutex mutex;
    std::condition_variable changed;
    int scopes = 0;
    std::map<std::string, std::shared_ptr<Entry>> entries;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

}  // namespace

// The same bytes serve every device only when the device's serial number is patched in at load.
SharedImage ShareableImage(const unsigned char* bytes, size_t length) {
    if (bytes == nullptr || length == 0) return nullptr;
    try {
        BirdFile image;
        if (!image.LoadFromMemory(bytes, length) || !image.hasSerialBlock) return nullptr;
        return std::make_shared<const std::vector<unsigned char>>(bytes, bytes + length);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool SharedDownloadsActive() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    return cache().scopes > 0;
}

SharedDownloadScope::SharedDownloadScope() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    ++cache().scopes;
}

SharedDownloadScope::~SharedDownloadScope() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    if (--cache().scopes == 0) cache().entries.clear();
}

bool SharedImageFetch(const std::string& url, const std::string& fw, const std::string& build, bool no_cal,
                      SharedImage& taken, ServerFailure* failure,
                      const std::function<bool(ServerFailure*)>& fetch,
                      const std::function<SharedImage()>& publish) {
    Cache& shared = cache();
    const std::string key = url + '\n' + fw + '\n' + build + '\n' + (no_cal ? "1" : "0");
    std::shared_ptr<Entry> entry;
    bool mine = false;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        if (shared.scopes == 0) {
            lock.unlock();
            return fetch(failure);
        }
        auto found = shared.entries.find(key);
        if (found == shared.entries.end()) {
            entry = std::make_shared<Entry>();
            shared.entries.emplace(key, entry);
            mine = true;
        } else {
            entry = found->second;
            shared.changed.wait_for(lock, kSharedWait,
                                    [&] { return entry->state != Entry::State::fetching; });
            if (entry->state == Entry::State::shareable) {
                taken = entry->image;
                return true;
            }
        }
    }
    if (!mine) return fetch(failure);
    // Whatever happens to this request, the threads waiting for it are let go.
    auto settle = [&](SharedImage image) {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            entry->state = image ? Entry::State::shareable : Entry::State::own;
            entry->image = std::move(image);
        }
        shared.changed.notify_all();
    };
    bool ok = false;
    try {
        ok = fetch(failure);
    } catch (...) {
        settle(nullptr);
        throw;
    }
    SharedImage offered;
    if (ok) {
        try {
            offered = publish();
        } catch (const std::exception&) {
            offered = nullptr;  // no memory for a copy: the others fetch for themselves
        }
    }
    settle(std::move(offered));
    return ok;
}
