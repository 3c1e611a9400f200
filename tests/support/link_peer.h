// A scripted device for link-layer tests: a thread serving one end of a
// socket pair, or TCP connections on 127.0.0.1, that answers the way a device
// does (sync requests with its address, heartbeat replies recorded, other
// packets echoed) and records every byte the host sent.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/stream/cvStream.h"

namespace linkpeer {

using Bytes = std::vector<uint8_t>;

// A stream over a connected descriptor that behaves like the socket stream:
// a get that finds nothing waits a few milliseconds on the descriptor and
// answers cvErrNotReady. The stream owns fd.
cvStream* MakeFdStream(int fd);

class LinkPeer {
  public:
    struct Options {
        uint8_t address = 4;  // the device's module address
        bool answerSync = true;
        bool echo = true;
    };

    // Serves one end of a new socket pair; *hostStream gets a stream over the other.
    LinkPeer(Options options, cvStream** hostStream);
    // Listens on an ephemeral port of 127.0.0.1, one connection at a time (a
    // new connection replaces the old one).
    explicit LinkPeer(Options options);
    ~LinkPeer();
    LinkPeer(const LinkPeer&) = delete;
    LinkPeer& operator=(const LinkPeer&) = delete;

    uint16_t port() const { return port_; }
    // 127.0.0.1 in network byte order.
    static uint32_t loopback();

    // Sends raw bytes to the host on the current connection.
    void send(const Bytes& bytes);
    // Replaces the answer to each sync request (default: address, 00); an
    // empty answer means silence. Called on the peer's thread.
    void setSyncAnswer(std::function<Bytes(int requestNumber)> answer);
    void setEcho(bool echo);

    // Every byte the host sent so far.
    Bytes received();
    // Complete packets the host sent so far (address, length, data).
    std::vector<Bytes> packets();
    // Waits (bounded) until the host has sent a packet for which match is true
    // counting from packet index `from`; returns its index or -1.
    int waitForPacket(const std::function<bool(const Bytes&)>& match, int timeoutMs, size_t from = 0);
    // Waits (bounded) until at least count packets have arrived.
    bool waitForPacketCount(size_t count, int timeoutMs);
    size_t syncRequests();
    int connections();

  private:
    void serve();
    void handleBytes(const uint8_t* bytes, size_t length);
    void answer(const Bytes& packet);
    void sendLocked(const Bytes& bytes);

    Options options_;
    int listenFd_ = -1;
    int connFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;  // guards everything below and writes to connFd_
    std::condition_variable arrived_;
    Bytes received_;
    Bytes partial_;
    std::vector<Bytes> packets_;
    size_t syncRequests_ = 0;
    int connections_ = 0;
    std::function<Bytes(int)> syncAnswer_;
    std::thread thread_;
};

}  // namespace linkpeer
