// Device bytes into a running link: whatever a device sends, the reader must
// keep framing, re-synchronise and queue only well-formed packets, without
// crashing, leaking or wedging. One link serves the whole run; each input is
// fed through its stream and the link is drained afterwards.
#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "common/link/cvLink.h"

namespace {

constexpr uint8_t kDeviceAddress = 4;
constexpr auto kIdleWait = std::chrono::milliseconds(2);
constexpr auto kConsumeWait = std::chrono::milliseconds(2000);

// The device side of the stream: bytes waiting for the reader.
struct Feed {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<uint8_t> bytes;
    std::deque<uint8_t> fromHost;  // partial frame written by the link
};

Feed& feed() {
    static Feed* instance = new Feed;
    return *instance;
}

cvErr feedGet(void*, uint8_t* byte) {
    Feed& f = feed();
    std::unique_lock<std::mutex> lock(f.mutex);
    if (f.bytes.empty()) {
        f.changed.notify_all();  // the input has been consumed
        f.changed.wait_for(lock, kIdleWait);
        if (f.bytes.empty()) return cvErrNotReady;
    }
    *byte = f.bytes.front();
    f.bytes.pop_front();
    return cvErrNone;
}

// Answers synchronisation requests as a device would.
cvErr feedWrite(void*, const uint8_t* bytes, uint32_t length) {
    Feed& f = feed();
    std::lock_guard<std::mutex> lock(f.mutex);
    for (uint32_t i = 0; i < length; ++i) {
        f.fromHost.push_back(bytes[i]);
        if (f.fromHost.size() >= 2 && f.fromHost.size() == size_t(f.fromHost[1]) + 2) {
            if (f.fromHost[0] == 0xAD) {
                f.bytes.push_back(kDeviceAddress);
                f.bytes.push_back(0);
            }
            f.fromHost.clear();
        }
    }
    f.changed.notify_all();
    return cvErrNone;
}

cvLinkHandle theLink() {
    static cvLinkHandle handle = [] {
        cvStream* stream = cvStream_Create(feedGet, nullptr, feedWrite, nullptr, nullptr);
        return cvLink_Create(stream);
    }();
    return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const cvLinkHandle handle = theLink();
    if (handle == 0) abort();
    Feed& f = feed();
    {
        std::unique_lock<std::mutex> lock(f.mutex);
        f.bytes.insert(f.bytes.end(), data, data + size);
        f.changed.notify_all();
        // Bounded: a reader that stops consuming is a bug worth a crash.
        if (!f.changed.wait_for(lock, kConsumeWait, [&] { return f.bytes.empty(); })) abort();
    }
    while (cvPacket* packet = cvLink_GetPacket(handle)) {
        const bool wellFormed = packet->address != 0 && (packet->address & 1) == 0 &&
                                packet->dataSize <= CV_PACKET_MAX_DATA && cvPacket_IsComplete(packet);
        cvPacket_Destroy(&packet);
        if (!wellFormed) abort();
    }
    const uint32_t status = cvLink_GetStatus(handle);
    if (status != cvLinkStatusRunning && status != cvLinkStatusSyncing) abort();
    return 0;
}
