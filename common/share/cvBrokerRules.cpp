#include "common/share/internal/cvBrokerRules.h"

#include <string.h>

#include <algorithm>

#include "common/base/cvTrace.h"
#include "common/link/cvLink.h"
#include "common/packet/cvUEI.h"
#include "common/share/cvServer.h"

namespace cvshare {

namespace {

// Streaming is enabled by this 7-byte command.
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kStreamEnable = 0x81;
constexpr uint8_t kStreamEnableLength = 7;
constexpr size_t kControlFrame = 3;

}  // namespace

bool ValidFrame(const uint8_t* bytes, size_t size) {
    return bytes != nullptr && size >= kMinFrame && size <= kMaxFrame && bytes[1] == size - 2;
}

cvPacket* PacketFromFrame(const uint8_t* bytes, size_t size) {
    if (!ValidFrame(bytes, size)) return nullptr;
    return cvPacket_CreateWithData(bytes[0], uint8_t(size - 2), bytes + 2);
}

Frame FrameFromPacket(const cvPacket* packet) {
    Frame frame(packet->dataSize + 2u);
    frame[0] = packet->address;
    frame[1] = packet->dataSize;
    memcpy(frame.data() + 2, packet->data, packet->dataSize);
    return frame;
}

bool IsRoutePacket(const cvPacket* packet) {
    return packet->address == CV_LINK_ROUTE_ADDRESS && packet->dataSize == 1;
}

bool IsContinuedPayload(const cvPacket* packet) {
    return cvUEI_isUEIPayload(packet) && cvUEI_getBytesFullPacket(packet) && cvUEI_getBytesContinue(packet);
}

bool AwaitsReply(const cvPacket* packet) {
    return packet->address != CV_LINK_ROUTE_ADDRESS && !IsContinuedPayload(packet);
}

BrokerRules::FromClient BrokerRules::fromClient(const std::string& identity, const uint8_t* bytes,
                                                size_t size) {
    FromClient result;
    cvPacket* packet = PacketFromFrame(bytes, size);
    if (packet == nullptr) {
        cvTrace(CV_TRACE_SERVER, "Bad content packet\n");
        result.outcome = Outcome::BadFrame;
        return result;
    }
    const Frame frame(bytes, bytes + size);
    if (packet->dataSize == kStreamEnableLength && packet->data[0] == kStreamCommand &&
        packet->data[1] == kStreamEnable &&
        std::find(streaming_.begin(), streaming_.end(), identity) == streaming_.end()) {
        streaming_.push_back(identity);
    }
    // A route packet is blocked before the multi-packet rule sees it: one
    // whose data byte reads as the next sequence number would otherwise end
    // a pool and reach the device with it.
    if (IsRoutePacket(packet)) {
        cvTrace(CV_TRACE_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        result.outcome = Outcome::Blocked;
    } else if (takeMultiPacket(identity, packet, frame, result)) {
        cvPacket_Destroy(&packet);
        return result;
    } else {
        // Only a request the worker answers gets an owner: an owner nothing
        // answers would take the next client's reply, and all later ones.
        if (AwaitsReply(packet)) owners_.push_back(identity);
        result.outcome = Outcome::Forwarded;
        result.toWorker.push_back(frame);
    }
    cvPacket_Destroy(&packet);
    return result;
}

bool BrokerRules::takeMultiPacket(const std::string& identity, const cvPacket* packet, const Frame& frame,
                                  FromClient& result) {
    if (!cvUEI_isUEIPayload(packet)) return false;
    for (auto pool = pools_.begin(); pool != pools_.end();) {
        if (pool->timeToLive-- <= 0) {
            cvTrace(CV_TRACE_SERVER, "setUEIBytes is stale, destroying\n");
            pool = pools_.erase(pool);
        } else {
            ++pool;
        }
    }
    const uint8_t sequence = cvUEI_getBytesSequence(packet);
    auto pool =
        std::find_if(pools_.begin(), pools_.end(), [&](const Pool& p) { return p.identity == identity; });
    if (pool != pools_.end()) {
        // The sequence field counts 128 packets and does not wrap: after 127
        // no packet can follow.
        if (sequence != pool->lastSequence + 1) {
            cvTrace(CV_TRACE_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
            result.outcome = Outcome::Dropped;
            return true;
        }
        pool->frames.push_back(frame);
        if (IsContinuedPayload(packet)) {
            pool->lastSequence = sequence;
            result.outcome = Outcome::Pooled;
        } else {
            if (AwaitsReply(packet)) owners_.push_back(identity);
            result.toWorker = std::move(pool->frames);
            result.outcome = Outcome::Forwarded;
            pools_.erase(pool);
        }
        return true;
    }
    if (packet->dataSize == CV_PACKET_MAX_DATA && cvUEI_getBytesContinue(packet) && sequence == 0) {
        Pool opened;
        opened.identity = identity;
        opened.frames.push_back(frame);
        pools_.push_back(std::move(opened));
        result.outcome = Outcome::Pooled;
        return true;
    }
    return false;
}

BrokerRules::Delivery BrokerRules::fromWorker(const uint8_t* bytes, size_t size) {
    Delivery delivery;
    if (owners_.empty()) {
        replyCount_ = 0;
        return delivery;
    }
    std::string owner = std::move(owners_.front());
    owners_.pop_front();
    // While replies are announced, a 3-byte frame is a reply (a packet with
    // one data byte), not a control frame.
    if (replyCount_ == 0 && size == kControlFrame && bytes != nullptr) {
        if (bytes[0] == SERVER_CMD_INCOMING_PACKETS) {
            const uint16_t count = uint16_t((bytes[1] << 8) | bytes[2]);
            for (uint16_t i = 0; i < count; ++i) owners_.push_front(owner);
            replyCount_ = count;
        }
        return delivery;  // dropped packet, or a command this broker does not know
    }
    if (replyCount_ > 0) --replyCount_;
    delivery.send = true;
    delivery.identity = std::move(owner);
    return delivery;
}

void BrokerRules::dropStreamingClient(const std::string& identity) {
    streaming_.erase(std::remove(streaming_.begin(), streaming_.end(), identity), streaming_.end());
}

}  // namespace cvshare
