// The link-sharing broker's rules fed arbitrary client and worker frames: no
// crash, every frame passed to the worker is a well-formed packet, route
// packets never pass, the worker holds at most one request whose answer is
// awaited (the last frame it was given) and gets nothing more until that is
// answered, queued requests stay within their bound, and pools stay one per
// client.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/share/internal/cvBrokerRules.h"

namespace {

// Checks a batch handed to the worker by a call made while busyBefore.
void checkBatch(const cvshare::BrokerRules& rules, bool busyBefore, const std::vector<cvshare::Frame>& frames) {
    if (busyBefore && !frames.empty()) abort();
    bool awaited = false;
    for (size_t k = 0; k < frames.size(); ++k) {
        const cvshare::Frame& frame = frames[k];
        if (!cvshare::ValidFrame(frame.data(), frame.size())) abort();
        if (frame[0] == 0xAF && frame[1] == 1) abort();
        cvPacket* packet = cvshare::PacketFromFrame(frame.data(), frame.size());
        if (cvshare::AwaitsReply(packet)) {
            // Only the last frame may await an answer: anything after it would
            // overtake it at the worker.
            if (k + 1 != frames.size()) abort();
            awaited = true;
        }
        cvPacket_Destroy(&packet);
    }
    if (!frames.empty() && awaited != rules.busy()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cvshare::BrokerRules rules;
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        const size_t length = i < size ? data[i++] % 34 : 0;
        const size_t take = length < size - i ? length : size - i;
        const uint8_t* bytes = data + i;
        i += take;
        const std::string client(1, char('a' + ((op >> 2) & 3)));
        switch (op & 3) {
            case 0:
            case 1: {
                // Repeat a client frame to reach the queue bound.
                const int repeat = (op & 0x40) ? 40 : 1;
                for (int r = 0; r < repeat; ++r) {
                    const bool busy = rules.busy();
                    checkBatch(rules, busy, rules.fromClient(client, bytes, take).toWorker);
                }
                break;
            }
            case 2:
                checkBatch(rules, false, rules.fromWorker(bytes, take).toWorker);
                break;
            default:
                if (op & 0x80) {
                    rules.flushOwners();
                } else if (op & 0x40) {
                    checkBatch(rules, false, rules.workerLost());
                } else {
                    rules.dropClient(client);
                }
                break;
        }
        for (char c = 'a'; c < 'e'; ++c)
            if (rules.queued(std::string(1, c)) > cvshare::kMaxQueuedPerClient) abort();
        if (!rules.busy() && rules.queuedTotal() != 0) abort();
        if (rules.poolCount() > 4) abort();
    }
    return 0;
}
