// Client links (table entries of type 4 over a client stream) and the link
// made in front of a new server.
#include <arpa/inet.h>

#include "common/base/cvTime.h"
#include "common/base/cvTrace.h"
#include "common/link/internal/cvLinkTable.h"
#include "common/share/cvServer.h"
#include "common/share/internal/cvBrokerRules.h"
#include "common/share/internal/cvShareAuth.h"

namespace {

// A failed identity query is retried up to five times, 10 ms apart, and each reply is awaited for
// up to 1000 ms, so the worst case is about 5 × 2 × 1000 + 4 × 10 = 10040 ms.
constexpr int kIdentityAttempts = 5;
constexpr uint32_t kIdentityRetryMs = 10;
constexpr uint32_t kIdentityReplyMs = 1000;
// The system command that reports the model (its fourth reply byte).
constexpr uint8_t kModelCommand[] = {0x03, 0x48, 0x20};
// The model reply must carry exactly four data bytes; the model is taken from the fourth one,
// data[3].
constexpr uint8_t kModelReplyLength = 4;

// Asks the device behind client for its module address and model and tells
// the server both.
cvErr queryIdentity(cvLinkHandle client, cvServer* server) {
    // The first request goes to the sync address with no data bytes, and the address of whatever
    // answers is taken as the module address.
    cvPacket* request = cvPacket_CreateWithData(CV_LINK_SYNC_ADDRESS, 0, kModelCommand);
    if (request == nullptr) return cvErrMemory;
    cvErr rc = cvLink_PutPacket(client, request);
    // The request is destroyed here whether or not it was sent.
    cvPacket_Destroy(&request);
    if (rc != cvErrNone) return rc;
    cvPacket* reply = cvLink_AwaitPacket(client, kIdentityReplyMs);
    if (reply == nullptr) return cvErrTimeout;
    const uint8_t module = reply->address;
    // A good first answer carries no data and a nonzero address.
    const bool good = reply->dataSize == 0 && module != 0;
    cvPacket_Destroy(&reply);
    if (!good) return cvErrIO;
    cvServer_SetModuleAddress(server, module);

    // The second request goes to the module just learned and carries the three command bytes.
    request = cvPacket_CreateWithData(module, sizeof kModelCommand, kModelCommand);
    if (request == nullptr) return cvErrMemory;
    rc = cvLink_PutPacket(client, request);
    cvPacket_Destroy(&request);
    if (rc != cvErrNone) return rc;
    reply = cvLink_AwaitPacket(client, kIdentityReplyMs);
    if (reply == nullptr) return cvErrTimeout;
    const bool model =
        reply->dataSize == kModelReplyLength && reply->address == module && reply->data[0] == 3;
    if (model) cvServer_SetModel(server, reply->data[3]);
    cvPacket_Destroy(&reply);
    return model ? cvErrNone : cvErrIO;
}

}  // namespace

extern "C" {

cvLinkHandle cvLink_CreateClient(uint32_t address, uint32_t port, cvLinkHandle existingHandle) {
    // With an existing handle, only a use is added to it; the address and port are ignored.
    if (existingHandle != 0) return cvLink_AddUse(existingHandle);
    // The port must be between 1 and 65535, e.g. 70000 returns 0.
    if (port == 0 || port > 0xFFFF) return 0;
    cvLink_SetClientStreamFactory(cvshare::ClientStreamFactory());
    const uint32_t instance = cvLink_NextClientInstance();
    cvStream* stream = nullptr;
    if (cvStream_CreateClient(address, uint16_t(port), &stream) != cvErrNone || stream == nullptr) return 0;
    return cvLink_CreateEntry(cvLinkTypeClient, address, port, instance, stream, false);
}

cvLinkHandle cvLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                                 bool localOnly) {
    return cvLink_CreateServerWithKeys(serialNumber, port, interfaceAddress, localOnly, nullptr, nullptr);
}

cvLinkHandle cvLink_CreateServerWithKeys(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                                         bool localOnly, const char* serverCertificate,
                                         const char* clientCertificates) {
    // Both pointers are in-out: the interface goes into cvServer_Create, and both are written only
    // on success.
    if (port == nullptr || interfaceAddress == nullptr) return 0;
    // cvServer_SetCurve rejects a null or empty argument, so passing only one certificate makes
    // creation fail.
    const bool curve = serverCertificate != nullptr || clientCertificates != nullptr;
    cvLinkHandle usb = cvLink_CreateUSB(serialNumber);
    if (usb == 0) {
        cvTrace(CV_TRACE_SERVER, "Failed to create server\n");
        return 0;
    }
    cvServer* server = cvServer_Create(usb, *interfaceAddress, localOnly);
    if (server == nullptr || (curve && cvServer_SetCurve(server, serverCertificate, clientCertificates) != cvErrNone) ||
        cvLink_AttachServer(usb, server, cvshare::ServerDestroyProc()) != cvErrNone) {
        // The server is not attached to the USB link yet, so both are destroyed separately.
        if (server != nullptr) cvServer_Destroy(&server);
        cvLink_Destroy(&usb);
        cvTrace(CV_TRACE_SERVER, "Failed to create server\n");
        return 0;
    }
    // The USB link may have been shared with other users, so a failure below
    // takes the server off it rather than counting on the link going away.
    auto abandon = [&](cvLinkHandle client) {
        // The server is detached from the USB link before it is destroyed.
        cvLink_AttachServer(usb, nullptr, nullptr);
        cvServer_Destroy(&server);
        if (client != 0) {
            cvLink_SetInnerHandle(client, 0);
            cvLink_Destroy(&client);
        }
        cvLink_Destroy(&usb);
        cvTrace(CV_TRACE_SERVER, "Failed to create server\n");
        return cvLinkHandle(0);
    };
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    cvLinkHandle client = 0;
    // Leaves room for the key text and its terminator, as cvServer_GetPublicKey copies kKeyText +
    // 1 bytes.
    char publicKey[cvshare::kKeyText + 1] = "";
    // In CURVE mode, the server's public key is registered as the client keys for its own
    // endpoint, so the client link below connects with them.
    if (cvServer_Start(server) == cvErrNone && cvServer_GetPort(server, &serverPort) == cvErrNone &&
        cvServer_GetInterface(server, &serverInterface) == cvErrNone &&
        (!curve || (cvServer_GetPublicKey(server, publicKey) == cvErrNone &&
                    cvStream_SetClientKeys(serverInterface, serverPort, publicKey, serverCertificate) ==
                        cvErrNone))) {
        client = cvLink_CreateClient(serverInterface, serverPort, 0);
    }
    if (client == 0) return abandon(0);
    // From here on destroying the client destroys the USB link (one use) and,
    // with its last use, the server.
    cvLink_SetInnerHandle(client, usb);
    // Starting at a timeout makes the loop run at least once.
    cvErr rc = cvErrTimeout;
    // For example, if the first two attempts fail and the third succeeds, the loop sleeps 10 ms
    // twice and stops after three tries.
    for (int attempt = 0; attempt < kIdentityAttempts && rc != cvErrNone; ++attempt) {
        if (attempt > 0) cvTime_MSSleep(kIdentityRetryMs);
        rc = queryIdentity(client, server);
        // After a failed attempt, the broker is signalled to flush its owner records before the
        // next try.
        if (rc != cvErrNone) cvServer_FlushFIFO(server);
    }
    if (rc != cvErrNone) return abandon(client);
    *port = serverPort;
    *interfaceAddress = serverInterface;
    // The output port and interface are written only on this path.
    return client;
}

}  // extern "C"
