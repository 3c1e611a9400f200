// The link-sharing broker's rules fed arbitrary client and worker frames: no
// crash, every frame passed to the worker is a well-formed packet, route
// packets never pass, a request gets an owner exactly when the worker will
// answer it, and pools stay one per client.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "common/share/internal/cvBrokerRules.h"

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
                const size_t ownersBefore = rules.owners().size();
                auto result = rules.fromClient(client, bytes, take);
                for (const cvshare::Frame& frame : result.toWorker) {
                    if (!cvshare::ValidFrame(frame.data(), frame.size())) abort();
                    if (frame[0] == 0xAF && frame[1] == 1) abort();
                }
                // The worker answers only the last frame of a request, and only
                // when it awaits a reply; any other owner would take someone
                // else's reply.
                bool answered = false;
                if (!result.toWorker.empty()) {
                    const cvshare::Frame& last = result.toWorker.back();
                    cvPacket* packet = cvshare::PacketFromFrame(last.data(), last.size());
                    answered = cvshare::AwaitsReply(packet);
                    cvPacket_Destroy(&packet);
                }
                if (rules.owners().size() != ownersBefore + (answered ? 1 : 0)) abort();
                break;
            }
            case 2:
                rules.fromWorker(bytes, take);
                break;
            default:
                if (op & 0x80) rules.flushOwners();
                rules.dropStreamingClient(client);
                break;
        }
        if (rules.poolCount() > 4) abort();
    }
    return 0;
}
