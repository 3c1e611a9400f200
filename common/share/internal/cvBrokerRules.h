// The link-sharing broker's bookkeeping, apart from its sockets: the requests
// each client has queued, which client owns the request being answered, which
// clients stream, and the multi-packet writes still being gathered. One broker
// thread uses it.
//
// The broker hands the request worker one answered request at a time and
// takes the clients in turn, so a client that queues many requests to a silent
// address delays each other client by at most one request, and what a client
// queued goes when it leaves.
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
// Requests one client may have waiting for the worker; more are dropped.
constexpr size_t kMaxQueuedPerClient = 32;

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
    // Queued: the request waits for its turn. Overflow: the client already
    // has kMaxQueuedPerClient requests waiting, so this one was dropped.
    enum class Outcome { Forwarded, Queued, Pooled, Blocked, Dropped, BadFrame, Overflow };
    struct FromClient {
        Outcome outcome = Outcome::Dropped;
        std::vector<Frame> toWorker;  // to send now, in order
    };
    // A reply frame for one client, and what the worker gets next.
    struct Delivery {
        bool send = false;
        std::string identity;
        std::vector<Frame> toWorker;
    };

    FromClient fromClient(const std::string& identity, const uint8_t* bytes, size_t size);
    // A frame from the request worker: a control frame, or a reply to deliver.
    Delivery fromWorker(const uint8_t* bytes, size_t size);
    // Forgets every request still waiting and the owner of the one being
    // answered (its answer then goes nowhere).
    void flushOwners();
    // A client that can no longer be reached: its queued requests, its pool
    // and its streaming go, and the answer to its request in hand goes nowhere.
    void dropClient(const std::string& identity);
    // The worker could not be given the request just handed out.
    std::vector<Frame> workerLost();

    // True while the worker holds a request whose answer is awaited.
    bool busy() const { return busy_; }
    // Who gets the replies to that request; empty when nobody does.
    const std::string& owner() const { return owner_; }
    size_t queued(const std::string& identity) const;
    size_t queuedTotal() const;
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
    // One request: a packet, or a whole multi-packet write.
    struct Request {
        std::vector<Frame> frames;
        bool awaitsReply = false;
    };
    struct Client {
        std::string identity;
        std::deque<Request> requests;
    };
    // The multi-packet write rule; true when it took the packet. A write it
    // completes is left in complete.
    bool takeMultiPacket(const std::string& identity, const cvPacket* packet, const Frame& frame,
                         FromClient& result, Request& complete);
    // Queues a request, or drops it when the client has too many waiting.
    void enqueue(const std::string& identity, Request request, FromClient& result);
    // Takes requests in turn until one awaits an answer.
    std::vector<Frame> dispatch();
    void finishRequest();

    std::list<Client> clients_;  // in turn, those with requests waiting
    std::string lastServed_;
    bool busy_ = false;
    std::string owner_;
    std::vector<std::string> streaming_;
    std::list<Pool> pools_;
    uint16_t replyCount_ = 0;
};

}  // namespace cvshare
