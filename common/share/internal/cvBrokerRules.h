// The link-sharing broker's bookkeeping, apart from its sockets: which client
// owns the request being answered, which clients stream, and the multi-packet
// writes still being gathered. One broker thread uses it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <list>
#include <string>
#include <vector>

#include "common/link/internal/cvLinkTable.h"
#include "common/packet/cvPacket.h"

namespace cvshare {

using Frame = std::vector<uint8_t>;

// Packet frame sizes: address, length and 0 to 28 data bytes.
constexpr size_t kMinFrame = 2;
constexpr size_t kMaxFrame = CV_PACKET_MAX_WIRE;
// A multi-packet write still gathering after this many further payload
// packets reached the server is dropped.
constexpr int kPoolTimeToLive = 2000;

// True for a frame of 2 to 30 bytes whose length byte matches its size.
bool ValidFrame(const uint8_t* bytes, size_t size);
// The packet a valid frame carries; null otherwise.
cvPacket* PacketFromFrame(const uint8_t* bytes, size_t size);
Frame FrameFromPacket(const cvPacket* packet);

// A route request (address 0xAF, one data byte): clients may not send it.
bool IsRoutePacket(const cvPacket* packet);
// Full payload packet (27 or 28 bytes) whose sequence byte says more follows.
bool IsContinuedPayload(const cvPacket* packet);
// The device answers this packet (the request worker waits for it).
bool AwaitsReply(const cvPacket* packet);

// How the link table destroys a server it holds.
cvLinkServerDestroyProc ServerDestroyProc();
// How the link table re-makes a client link's stream.
cvLinkClientStreamFactory ClientStreamFactory();

class BrokerRules {
  public:
    // What became of one packet from a client.
    enum class Outcome { Forwarded, Pooled, Blocked, Dropped, BadFrame };
    struct FromClient {
        Outcome outcome = Outcome::Dropped;
        std::vector<Frame> toWorker;  // in order
    };
    // A reply frame for one client.
    struct Delivery {
        bool send = false;
        std::string identity;
    };

    FromClient fromClient(const std::string& identity, const uint8_t* bytes, size_t size);
    // A frame from the request worker: a control frame, or a reply to deliver.
    Delivery fromWorker(const uint8_t* bytes, size_t size);
    void flushOwners() { owners_.clear(); }
    // A client that can no longer be reached stops streaming.
    void dropStreamingClient(const std::string& identity);

    const std::deque<std::string>& owners() const { return owners_; }
    const std::vector<std::string>& streamingClients() const { return streaming_; }
    size_t poolCount() const { return pools_.size(); }
    uint16_t replyCount() const { return replyCount_; }

  private:
    struct Pool {
        std::string identity;
        std::vector<Frame> frames;
        uint8_t lastSequence = 0;
        int timeToLive = kPoolTimeToLive;
    };
    // The multi-packet write rule; true when it took the packet.
    bool takeMultiPacket(const std::string& identity, const cvPacket* packet, const Frame& frame,
                         FromClient& result);

    std::deque<std::string> owners_;
    std::vector<std::string> streaming_;
    std::list<Pool> pools_;
    uint16_t replyCount_ = 0;
};

}  // namespace cvshare
