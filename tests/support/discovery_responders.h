// Stand-ins for what discovery talks to, each run inside a test namespace
// (support/netns.h): a device answering TCP/IP discovery requests, and
// link-sharing servers answering the local port scan or discovery beacons
// with a 128-byte specifier.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "common/discovery/cvLinkSpec.h"
#include "netns.h"

namespace discovery_test {

// Answers every TCP/IP discovery request with each of its datagrams, in order.
class TcpipDeviceResponder {
  public:
    explicit TcpipDeviceResponder(std::vector<std::vector<uint8_t>> answers);
    ~TcpipDeviceResponder();
    // Listens on the side's namespace (on kPeerAddress for Side::Peer); true once listening.
    bool start(netns::NamespacePair& net, netns::Side side);
    void stop();
    int requestsHeard() const { return requests_.load(); }

  private:
    void serve(int socket);

    std::vector<std::vector<uint8_t>> answers_;
    std::atomic<int> requests_{0};
    int stopEvent_ = -1;
    netns::NamespaceThread thread_;
};

// A link-sharing server's answer to the port scan on the loop-back interface:
// takes the first free request port and answers requests with its specifier.
class LocalServerResponder {
  public:
    explicit LocalServerResponder(const linkSpec& spec);
    ~LocalServerResponder();
    bool start(netns::NamespacePair& net, netns::Side side);
    void stop();

  private:
    linkSpec spec_;
    std::atomic<bool> stopping_{false};
    netns::NamespaceThread thread_;
};

// A link-sharing server's answer to discovery beacons: publishes its
// specifier for a while after each discovery beacon heard.
class BeaconServerResponder {
  public:
    BeaconServerResponder(const linkSpec& spec, const char* interfaceAddress);
    ~BeaconServerResponder();
    bool start(netns::NamespacePair& net, netns::Side side);
    void stop();

  private:
    linkSpec spec_;
    const char* interfaceAddress_;
    std::atomic<bool> stopping_{false};
    netns::NamespaceThread thread_;
};

// A Skylan client specifier as a server would report it.
linkSpec serverSpec(uint32_t serialNumber, const char* address, uint16_t port, uint32_t model);

}  // namespace discovery_test
