// How a link is shared and how discovery looks for network devices.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace Tessaro::Corvel {

struct SkylanConfig {
    // Open USB links through a local link-sharing server and talk to the
    // device as its client; also needed for links of the Skylan client type.
    bool enabled = true;
    // When discovery of a USB or Skylan link fails, try the other type once.
    bool fallback = true;
    // A server created for this link serves and advertises loopback only.
    // Off (network mode) it serves anyone who can reach the port, without
    // authentication unless the keys below are set.
    bool localOnly = true;
    // Port of the link-sharing server; 0 lets the server choose.
    uint16_t assignedPort = 0;
    static constexpr uint32_t kLoopbackInterface =
        std::endian::native == std::endian::little ? 0x0100007Fu : 0x7F000001u;
    // IPv4 interface for network discovery and the server, network byte
    // order as it lies in memory (127.0.0.1 = bytes 7F 00 00 01).
    uint32_t networkInterface = kLoopbackInterface;
    // ZeroMQ CURVE keys; empty: none. A server created for this link: its key
    // pair (a czmq certificate file, the secret in "<file>_secret") and the
    // directory of the public certificates of the clients it serves, both or
    // neither; with them it serves only those clients.
    std::string serverCertificate;
    std::string clientCertificates;
    // A Skylan client link: the server's public key (40 characters of Z85
    // text) and this client's key pair (a certificate file as above).
    std::string serverPublicKey;
    std::string clientCertificate;
};

}  // namespace Tessaro::Corvel
