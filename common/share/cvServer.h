// Link sharing: a server in front of a USB link lets several processes talk to
// one device at once. Every user, the serving process included, reaches the
// device through a client link whose byte stream is a ZeroMQ dealer socket to
// the server's TCP port. The server forwards requests to the device one at a
// time, returns each reply to the client that asked, fans streamed values out
// to the clients that enabled streaming, and answers discovery so that other
// processes find the device as a Skylan client.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "common/base/cvErrors.h"
#include "common/link/cvLink.h"
#include "common/stream/cvStream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cvServer cvServer;

// Control frames the request worker sends the broker (3 bytes each).
#define SERVER_CMD_DROPPED_PACKET 0x00u    // 00 00 00: the request failed or got no reply
#define SERVER_CMD_INCOMING_PACKETS 0x01u  // 01 nn nn: nn reply frames follow (big-endian)

// Opens (or shares) the USB link to serialNumber, puts a server in front of it
// and returns a client link to that server, 0 on any failure. *port gets the
// server's TCP port, *interfaceAddress (network byte order, 0 meaning
// 127.0.0.1) the address it serves on. Destroying the last client link made
// this way destroys the USB link and the server with it.
cvLinkHandle cvLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                                 bool localOnly);

// cvLink_CreateServer whose server serves only ZeroMQ CURVE clients with the
// keys in clientCertificates (see cvServer_SetCurve); the returned link is
// such a client itself, with the server's key pair. Both null: as
// cvLink_CreateServer.
cvLinkHandle cvLink_CreateServerWithKeys(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                                         bool localOnly, const char* serverCertificate,
                                         const char* clientCertificates);

// A link to the server at address (network byte order) and port. With a
// non-zero existingHandle, that link gains a use instead (0 when unknown).
cvLinkHandle cvLink_CreateClient(uint32_t address, uint32_t port, cvLinkHandle existingHandle);

// A server for the link's table entry (null for an unknown handle).
// interfaceAddress 0 means 127.0.0.1.
cvServer* cvServer_Create(cvLinkHandle linkHandle, uint32_t interfaceAddress, bool localOnly);
// cvErrParam for none, cvErrResource when any part cannot be set up.
cvErr cvServer_Start(cvServer* server);
cvErr cvServer_GetPort(cvServer* server, uint16_t* port);
cvErr cvServer_GetInterface(cvServer* server, uint32_t* address);
cvErr cvServer_SetModuleAddress(cvServer* server, uint8_t address);
// Discovery is answered only once the model is known (non-zero).
cvErr cvServer_SetModel(cvServer* server, uint8_t model);
// Requires ZeroMQ CURVE from every client. serverCertificate: the server's
// key pair, a certificate file as czmq's zcert_save writes it (the secret in
// "<file>_secret"); clientCertificates: a directory of the public
// certificates of the clients to serve, read when the server starts. Before
// cvServer_Start: cvErrParam for a missing argument, cvErrBusy once started.
cvErr cvServer_SetCurve(cvServer* server, const char* serverCertificate, const char* clientCertificates);
// The server's public key as 40 characters of Z85 text and a 0 (keyText holds
// at least 41 bytes); cvErrNotFound when the server does not use CURVE.
cvErr cvServer_GetPublicKey(cvServer* server, char* keyText);
// Forgets every request owner still waiting for a reply.
cvErr cvServer_FlushFIFO(cvServer* server);
// Stops and joins every thread of the server, frees it and nulls *server.
cvErr cvServer_Destroy(cvServer** server);

// A byte stream to the server at address (network byte order) and port: each
// write travels as one frame, gets hand out the bytes of the frames received.
cvErr cvStream_CreateClient(uint32_t address, uint16_t port, cvStream** stream);
// Client streams made from now on to address (network byte order) and port
// speak CURVE to the server whose public key is serverPublicKey (40
// characters of Z85 text), as the client whose key pair is in the certificate
// file clientCertificate. A null or empty serverPublicKey makes them plain
// again. cvErrParam for a key of the wrong length or a missing certificate.
cvErr cvStream_SetClientKeys(uint32_t address, uint16_t port, const char* serverPublicKey,
                             const char* clientCertificate);

#ifdef __cplusplus
}
#endif
