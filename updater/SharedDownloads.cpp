#include "updater/SharedDownloads.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "server/Base64.h"
#include "store/BirdFile.h"

namespace {
// Longer than any download the server bounds let through at their slowest would be unusual; a
// waiter that gives up only costs a second request.
constexpr std::chrono::minutes kSharedWait{10};

struct Entry {
    enum class State { fetching, shareable, own } state = State::fetching;
    std::string image;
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

struct FreeDeleter {
    void operator()(unsigned char* bytes) const { free(bytes); }
};

// The same bytes serve every device only when the device's serial number is patched in at load.
bool generic_image(const std::string& text) {
    size_t length = 0;
    std::unique_ptr<unsigned char, FreeDeleter> bytes(base64_decode(text.data(), text.size(), &length));
    if (!bytes) return false;
    try {
        BirdFile image;
        return image.LoadFromMemory(bytes.get(), length) && image.hasSerialBlock;
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

SharedDownloadScope::SharedDownloadScope() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    ++cache().scopes;
}

SharedDownloadScope::~SharedDownloadScope() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    if (--cache().scopes == 0) cache().entries.clear();
}

bool SharedImageFetch(const std::string& url, const std::string& fw, const std::string& build, bool no_cal,
                      std::string& image, ServerFailure* failure,
                      const std::function<bool(std::string&, ServerFailure*)>& fetch) {
    Cache& shared = cache();
    const std::string key = url + '\n' + fw + '\n' + build + '\n' + (no_cal ? "1" : "0");
    std::shared_ptr<Entry> entry;
    bool mine = false;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        if (shared.scopes == 0) {
            lock.unlock();
            return fetch(image, failure);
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
                image = entry->image;
                return true;
            }
        }
    }
    if (!mine) return fetch(image, failure);
    // Whatever happens to this request, the threads waiting for it are let go.
    auto settle = [&](bool shareable) {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            entry->state = shareable ? Entry::State::shareable : Entry::State::own;
            if (shareable) entry->image = image;
        }
        shared.changed.notify_all();
    };
    bool ok = false;
    try {
        ok = fetch(image, failure);
    } catch (...) {
        settle(false);
        throw;
    }
    settle(ok && generic_image(image));
    return ok;
}
