// Answers that come from the network during discovery: a device's TCP/IP
// answer datagram and a link-sharing server's specifier reply.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>

#include "common/discovery/internal/cvDiscoveryInternal.h"

namespace {

bool take(const linkSpec* spec, bool* success, void*) {
    *success = spec->serialNumber != 0;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t answer[CV_DISCOVERY_TCPIP_ANSWER_SIZE];
    const size_t answerLength = std::min(size, sizeof answer);
    std::copy(data, data + answerLength, answer);
    linkSpec spec;
    cv::specFromTCPIPAnswer(answer, static_cast<int>(answerLength), 0x0100007F, &spec);

    // The same bytes offered twice: the second must be recognised as a duplicate.
    for (bool localMode : {true, false}) {
        cv::SkylanCollector collector(take, nullptr, localMode);
        collector.offer(data, static_cast<int>(size));
        collector.offer(data, static_cast<int>(size));
        if (collector.accepted() > 1) __builtin_trap();
    }
    return 0;
}
