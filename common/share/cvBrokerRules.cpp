#include "common/share/internal/cvBrokerRules.h"

#include <string.h>

#include <algorithm>
#include <iterator>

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
    Request request;
    // A route packet is blocked before the multi-packet rule sees it: one
    // whose data byte reads as the next sequence number would otherwise end
    // a pool and reach the device with it.
    if (IsRoutePacket(packet)) {
        cvTrace(CV_TRACE_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        result.outcome = Outcome::Blocked;
    } else if (takeMultiPacket(identity, packet, frame, result, request)) {
        if (!request.frames.empty()) enqueue(identity, std::move(request), result);
    } else {
        // Only a request the worker answers gets an owner: an owner nothing
        // answers would take the next client's reply, and all later ones.
        request.awaitsReply = AwaitsReply(packet);
        request.frames.push_back(frame);
        enqueue(identity, std::move(request), result);
    }
    cvPacket_Destroy(&packet);
    return result;
}

void BrokerRules::enqueue(const std::string& identity, Request request, FromClient& result) {
    auto client = std::find_if(clients_.begin(), clients_.end(),
                               [&](const Client& c) { return c.identity == identity; });
    if (client == clients_.end()) {
        clients_.push_back(Client{identity, {}});
        client = std::prev(clients_.end());
    }
    if (client->requests.size() >= kMaxQueuedPerClient) {
        cvTrace(CV_TRACE_SERVER, "cvServer: client has %zu requests waiting, request dropped\n",
                client->requests.size());
        result.outcome = Outcome::Overflow;
        return;
    }
    client->requests.push_back(std::move(request));
    result.toWorker = dispatch();
    // A client's requests leave in order, so the one just queued is still
    // waiting exactly when the client has any left.
    result.outcome = queued(identity) == 0 ? Outcome::Forwarded : Outcome::Queued;
}

std::vector<Frame> BrokerRules::dispatch() {
    std::vector<Frame> out;
    while (!busy_) {
        // The client served last comes again only when nobody else waits.
        auto client = std::find_if(clients_.begin(), clients_.end(), [this](const Client& c) {
            return !c.requests.empty() && c.identity != lastServed_;
        });
        if (client == clients_.end())
            client = std::find_if(clients_.begin(), clients_.end(),
                                  [](const Client& c) { return !c.requests.empty(); });
        if (client == clients_.end()) break;
        lastServed_ = client->identity;
        Request request = std::move(client->requests.front());
        client->requests.pop_front();
        for (Frame& frame : request.frames) out.push_back(std::move(frame));
        if (request.awaitsReply) {
            busy_ = true;
            owner_ = client->identity;
        }
        // Its turn is over: the others come first next time.
        clients_.splice(clients_.end(), clients_, client);
    }
    // Clients with nothing waiting need no place in the turn.
    clients_.remove_if([this](const Client& c) { return c.requests.empty(); });
    return out;
}

void BrokerRules::finishRequest() {
    busy_ = false;
    owner_.clear();
    replyCount_ = 0;
}

bool BrokerRules::takeMultiPacket(const std::string& identity, const cvPacket* packet, const Frame& frame,
                                  FromClient& result, Request& complete) {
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
            complete.awaitsReply = AwaitsReply(packet);
            complete.frames = std::move(pool->frames);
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
    // Nothing awaited: a stray frame goes nowhere.
    if (!busy_) {
        replyCount_ = 0;
        return delivery;
    }
    // While replies are announced, a 3-byte frame is a reply (a packet with
    // one data byte), not a control frame.
    if (replyCount_ == 0 && size == kControlFrame && bytes != nullptr) {
        const uint16_t count = uint16_t((bytes[1] << 8) | bytes[2]);
        if (bytes[0] == SERVER_CMD_INCOMING_PACKETS && count > 0) {
            replyCount_ = count;
            return delivery;
        }
        // Dropped packet, no replies, or a command this broker does not know:
        // the request is over.
        finishRequest();
        delivery.toWorker = dispatch();
        return delivery;
    }
    if (!owner_.empty()) {
        delivery.send = true;
        delivery.identity = owner_;
    }
    if (replyCount_ > 0) --replyCount_;
    if (replyCount_ == 0) {
        finishRequest();
        delivery.toWorker = dispatch();
    }
    return delivery;
}

void BrokerRules::flushOwners() {
    clients_.clear();
    lastServed_.clear();
    owner_.clear();
}

std::vector<Frame> BrokerRules::workerLost() {
    finishRequest();
    return dispatch();
}

void BrokerRules::dropClient(const std::string& identity) {
    clients_.remove_if([&](const Client& c) { return c.identity == identity; });
    pools_.remove_if([&](const Pool& p) { return p.identity == identity; });
    streaming_.erase(std::remove(streaming_.begin(), streaming_.end(), identity), streaming_.end());
    if (owner_ == identity) owner_.clear();
}

size_t BrokerRules::queued(const std::string& identity) const {
    for (const Client& c : clients_)
        if (c.identity == identity) return c.requests.size();
    return 0;
}

size_t BrokerRules::queuedTotal() const {
    size_t total = 0;
    for (const Client& c : clients_) total += c.requests.size();
    return total;
}

}  // namespace cvshare
