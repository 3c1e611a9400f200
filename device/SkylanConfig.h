// How a link is shared and how discovery looks for network devices.
#pragma once

#include <bit>
#include <cstdint>

namespace Tessaro::Corvel {

struct SkylanConfig {
    // Open USB links through a local link-sharing server and talk to the
    // device as its client; also needed for links of the Skylan client type.
    bool enabled = true;
    // When discovery of a USB or Skylan link fails, try the other type once.
    bool fallback = true;
    // A server created for this link serves and advertises loopback only.
    bool localOnly = true;
    // Port of the link-sharing server; 0 lets the server choose.
    uint16_t assignedPort = 0;
    static constexpr uint32_t kLoopbackInterface =
        std::endian::native == std::endian::little ? 0x0100007Fu : 0x7F000001u;
    // IPv4 interface for network discovery and the server, network byte
    // order as it lies in memory (127.0.0.1 = bytes 7F 00 00 01).
    uint32_t networkInterface = kLoopbackInterface;
};

}  // namespace Tessaro::Corvel
