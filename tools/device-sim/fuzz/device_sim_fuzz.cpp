// Host bytes into the simulator's framing and device model (a router with one
// device behind it): nothing may crash, and every packet the device sends must
// come from its own address and fit in a packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DeviceModel.h"
#include "Packet.h"

namespace {

void check(const devsim::DeviceModel& source, const std::vector<devsim::Packet>& packets) {
    for (const auto& packet : packets)
        if (packet.address != source.module() || packet.data.size() > devsim::kMaxPacketData) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    devsim::DeviceSpec routerSpec;
    routerSpec.loadDefaultSerial = data[0] & 1;
    routerSpec.loadReplyBefore = data[0] & 2;
    routerSpec.loadDrops = !(data[0] & 4);
    routerSpec.flashSize = (data[0] & 8) ? 0x1000 : 0;
    devsim::DeviceSpec routedSpec;
    routedSpec.module = routedSpec.i2cAddress = 4;
    int64_t now = 1000;
    devsim::DeviceModel router(routerSpec, now);
    devsim::DeviceModel routed(routedSpec, now);
    router.setI2CProbe([&](uint8_t address) { return address == 4 && routed.present(); });
    if (data[0] & 16) router.applyFault("data-wrong-count 2", now);
    if (data[0] & 32) router.applyFault("wrong-sum 1", now);

    devsim::FrameParser parser;
    std::vector<devsim::Packet> frames;
    // Feed in uneven pieces so frames straddle reads.
    for (size_t at = 1; at < size;) {
        const size_t piece = 1 + data[at] % 7;
        const size_t count = std::min(piece, size - at);
        now += data[at] % 3 == 0 ? 600 : 1;  // sometimes long enough to drop a partial frame
        frames.clear();
        parser.feed(data + at, count, now, frames);
        at += count;
        for (const auto& frame : frames) {
            devsim::DeviceModel& target = frame.address == 4 ? routed : router;
            devsim::DeviceOutput out;
            target.handle(frame, now, out);
            check(target, out.packets);
            if (out.departure != devsim::Departure::None) {
                target.setPresent(false);
                target.comeBack(now);
                target.setPresent(true);
                if (auto announcement = target.takeAnnouncement()) check(target, {*announcement});
            }
        }
        std::vector<devsim::Packet> samples;
        router.streamSamples(now, samples);
        check(router, samples);
    }
    return 0;
}
