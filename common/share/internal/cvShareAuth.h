// CURVE for link sharing: the process's one ZAP handler, which tells each
// CURVE server's front end which client keys it serves, and the keys a client
// stream uses for a given server.
#pragma once

#include <stdint.h>

#include <set>
#include <string>

namespace cvshare {

// Length of a key as Z85 text.
constexpr size_t kKeyText = 40;

// The public keys (Z85 text) of the certificates in directory: every regular
// file czmq can load as a certificate. Empty when there are none.
std::set<std::string> LoadPublicKeys(const std::string& directory);

// Serves the sockets whose ZAP domain is domain: only CURVE clients whose
// public key is in keys get through. The handler starts with the first
// domain; false when it cannot (another ZAP handler holds the endpoint).
bool AuthRegister(const std::string& domain, std::set<std::string> keys);
// Forgets the domain; the handler stops with the last one.
void AuthUnregister(const std::string& domain);

// Keys a client stream to address:port (network byte order, host order) uses:
// the server's public key (Z85 text) and this client's certificate file (its
// secret in "<file>_secret").
struct ClientKeys {
    std::string serverPublicKey;
    std::string clientCertificate;
};
// Empty keys remove the entry.
void SetClientKeys(uint32_t address, uint16_t port, const ClientKeys& keys);
// False when no keys are set for the server.
bool GetClientKeys(uint32_t address, uint16_t port, ClientKeys* keys);

}  // namespace cvshare
