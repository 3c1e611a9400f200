// Answers TCP/IP discovery requests (group 232.2.2.2, port 9888) with the
// 16-byte datagram, sent to the requester's port 9889.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

constexpr const char* kDiscoveryGroup = "232.2.2.2";
constexpr uint16_t kDiscoveryRequestPort = 9888;
constexpr uint16_t kDiscoveryAnswerPort = 9889;
constexpr uint8_t kDiscoveryRequestMarker = 0x01;
constexpr uint8_t kDiscoveryAnswerMarker = 0x02;
constexpr size_t kDiscoveryDatagramSize = 16;

struct DiscoveryIdentity {
    uint8_t module;
    uint16_t port;
    uint32_t serial;
    uint32_t version;
    uint8_t model;
};

std::vector<uint8_t> discoveryAnswer(const DiscoveryIdentity& identity);

class DiscoveryResponder {
  public:
    DiscoveryResponder() = default;
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;
    ~DiscoveryResponder();

    bool open(const std::string& interfaceAddress, std::string& error);
    int fd() const { return fd_; }
    // One datagram; the requester's address when it is a discovery request.
    std::optional<sockaddr_in> receiveRequest();
    void answer(const sockaddr_in& requester, const std::vector<uint8_t>& datagram);

  private:
    int fd_ = -1;
};

}  // namespace devsim
