// The link-sharing server: a router socket for clients, a broker actor that
// keeps track of who asked what, a request worker that talks to the device one
// request at a time, a streaming filter on the USB link's reader, and the
// discovery agent (multicast responder on this machine, or beacons).
#include "common/share/cvServer.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/cvTrace.h"
#include "common/discovery/cvDiscovery.h"
#include "common/discovery/internal/cvCzmqInit.h"
#include "common/discovery/internal/cvMulticast.h"
#include "common/discovery/internal/zBeaconInterface.h"
#include "common/link/internal/cvLinkTable.h"
#include "common/packet/cvUEI.h"
#include "common/share/internal/cvBrokerRules.h"
#include "common/share/internal/cvPeerAccess.h"
#include "common/share/internal/cvShareAuth.h"

namespace {

constexpr uint32_t kServerMagic = 0x5E4Fu;
constexpr int kPollTimeoutMs = 1000;
// The device gets this long to answer each reply packet.
constexpr uint32_t kReplyTimeoutMs = 2000;
// The request worker looks at its stop flag this often while it waits.
constexpr uint32_t kReplySliceMs = 20;
constexpr size_t kBatchSize = 4096;
constexpr size_t kBatchFlushAbove = 4065;
constexpr uint8_t kFlushSignal = 5;
// Beacon answers run this long after a discovery beacon was heard.
constexpr int64_t kBeaconAnswerMs = 2000;
constexpr int kBeaconReplyTimeoutMs = 2000;
constexpr int kBeaconReceiveTimeoutMs = 100;
// A client sends packet frames of at most 30 bytes; a peer announcing a
// bigger message is cut off before the server allocates room for it.
constexpr int kMaxClientMessage = 1024;
// Verdicts on local peers are kept per connection; beyond this many the list
// starts afresh.
constexpr size_t kMaxVerdicts = 1024;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void* handle(zsock_t* socket) { return zsock_resolve(socket); }

}  // namespace

struct cvServer {
    uint32_t magic = kServerMagic;
    cvLinkHandle device = 0;
    uint32_t serialNumber = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = true;
    uint32_t interfaceAddress = 0;  // network byte order
    uint16_t port = 0;
    uint32_t advertised = 0;
    bool started = false;

    zsock_t* frontend = nullptr;
    zsock_t* requestBound = nullptr;      // broker
    zsock_t* requestConnected = nullptr;  // request worker
    zsock_t* streamBound = nullptr;       // broker
    zsock_t* streamConnected = nullptr;   // the USB link's reader thread
    zactor_t* broker = nullptr;
    zactor_t* worker = nullptr;
    zactor_t* responder = nullptr;
    zactor_t* beacon = nullptr;
    std::atomic<bool> stopping{false};
    bool filterInstalled = false;
    std::atomic<bool> responderReady{false};

    // Reader thread only.
    uint8_t batch[kBatchSize];
    uint16_t batchLength = 0;

    // The node the device is opened through; empty when not known.
    std::string deviceNode;
    // CURVE: the server's certificate file and the clients' directory (both
    // empty: plain), the server's public key and the ZAP domain once started.
    std::string serverCertificate;
    std::string clientCertificates;
    std::string publicKey;
    std::string zapDomain;

    // Broker thread only.
    cvshare::BrokerRules rules;
    std::unordered_map<ino_t, bool> verdicts;  // by the connection's socket inode
    bool publishing = false;
    int64_t publishStartMs = 0;
};

namespace {

bool valid(const cvServer* server) { return server != nullptr && server->magic == kServerMagic; }

linkSpec specifier(const cvServer& server) {
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = linkTypeSkylanClient;
    spec.serialNumber = server.serialNumber;
    spec.model = server.model;
    spec.ipAddress = server.advertised;
    spec.ipPort = server.port;
    return spec;
}

std::string dotted(uint32_t address) {
    char text[CV_DISCOVERY_IPV4_TEXT_SIZE] = "";
    cvDiscovery_ConvertIPv4Interface(address, text, sizeof text);
    return text;
}

zsock_t* newSocket(int type) {
    zsock_t* socket = zsock_new(type);
    if (socket != nullptr) zsock_set_linger(socket, 0);
    return socket;
}

// No high-water mark: a request the broker gave an owner must reach the
// worker, or every later reply would go to the wrong client.
void unlimit(zsock_t* socket) {
    zsock_set_sndhwm(socket, 0);
    zsock_set_rcvhwm(socket, 0);
}

// A bound and a connected socket joined in this process.
bool makePipe(cvServer& server, const char* name, zsock_t** bound, zsock_t** connected, bool unlimited) {
    char endpoint[96];
    snprintf(endpoint, sizeof endpoint, "inproc://cvServer-%p-%s", static_cast<void*>(&server), name);
    *bound = newSocket(ZMQ_PAIR);
    *connected = newSocket(ZMQ_PAIR);
    if (*bound == nullptr || *connected == nullptr) return false;
    if (unlimited) {
        unlimit(*bound);
        unlimit(*connected);
    }
    return zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*connected, "%s", endpoint) == 0;
}

// [identity][bytes] to one client; false when the client is gone.
bool sendToClient(cvServer& server, const std::string& identity, const uint8_t* bytes, size_t length) {
    void* frontend = handle(server.frontend);
    if (zmq_send(frontend, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) return false;
    return zmq_send(frontend, bytes, length, ZMQ_DONTWAIT) >= 0;
}

// ---- Streaming filter (USB link's reader thread) -----------------------------

void flushBatch(cvServer& server) {
    if (server.batchLength == 0) return;
    zmq_send(handle(server.streamConnected), server.batch, server.batchLength, ZMQ_DONTWAIT);
    server.batchLength = 0;
}

bool streamingFilter(const cvPacket* packet, void* reference) {
    cvServer& server = *static_cast<cvServer*>(reference);
    if (cvUEI_isStreamPacket(packet)) {
        const size_t size = packet->dataSize + 2u;
        if (server.batchLength + size > kBatchSize) flushBatch(server);
        server.batch[server.batchLength] = packet->address;
        server.batch[server.batchLength + 1] = packet->dataSize;
        memcpy(server.batch + server.batchLength + 2, packet->data, packet->dataSize);
        server.batchLength = uint16_t(server.batchLength + size);
        if (server.batchLength > kBatchFlushAbove) flushBatch(server);
        return true;
    }
    if (packet->dataSize == 2 && packet->data[0] == 0) flushBatch(server);
    return false;
}

// ---- Broker -----------------------------------------------------------------

// Hands the request worker its next frames. A frame it cannot take ends the
// request it belongs to, or the broker would wait for an answer forever.
void toWorker(cvServer& server, std::vector<cvshare::Frame> frames) {
    while (!frames.empty()) {
        bool lost = false;
        for (const cvshare::Frame& out : frames) {
            if (zmq_send(handle(server.requestBound), out.data(), out.size(), ZMQ_DONTWAIT) < 0) lost = true;
        }
        if (!lost) return;
        cvTrace(CV_TRACE_SERVER, "cvServer: request worker queue full, request dropped\n");
        frames = server.rules.workerLost();
    }
}

// In local mode a peer is served only when its user could open the device's
// node itself; the verdict is kept for the connection the message came in on.
bool peerAllowed(cvServer& server, int fd) {
    if (!server.localOnly) return true;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    auto known = server.verdicts.find(st.st_ino);
    if (known != server.verdicts.end()) return known->second;
    if (server.verdicts.size() >= kMaxVerdicts) server.verdicts.clear();
    const bool allowed = cvshare::PeerMayUseDevice(fd, server.deviceNode);
    server.verdicts.emplace(st.st_ino, allowed);
    return allowed;
}

void brokerFromClient(cvServer& server) {
    // Frames are read one by one: the descriptor a frame came in on names the
    // peer's connection.
    void* frontend = handle(server.frontend);
    std::string parts[2];
    size_t count = 0;
    int fd = -1;
    for (;;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, frontend, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&part);
            break;
        }
        if (count < 2) parts[count].assign(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
        ++count;
        const int source = zmq_msg_get(&part, ZMQ_SRCFD);
        if (source >= 0) fd = source;
        const bool more = zmq_msg_more(&part) != 0;
        zmq_msg_close(&part);
        if (!more) break;
    }
    if (count != 2) {
        if (count > 0) cvTrace(CV_TRACE_SERVER, "cvServer: message of %zu frames dropped\n", count);
        return;
    }
    if (!peerAllowed(server, fd)) return;
    auto result = server.rules.fromClient(parts[0], reinterpret_cast<const uint8_t*>(parts[1].data()),
                                          parts[1].size());
    toWorker(server, std::move(result.toWorker));
}

void brokerFromWorker(cvServer& server) {
    zframe_t* frame = zframe_recv(server.requestBound);
    if (frame == nullptr) return;
    auto delivery = server.rules.fromWorker(zframe_data(frame), zframe_size(frame));
    if (delivery.send && !sendToClient(server, delivery.identity, zframe_data(frame), zframe_size(frame))) {
        const int error = errno;
        cvTrace(CV_TRACE_SERVER, "cvServer: reply for a client that is gone dropped\n");
        // What it still has queued would only keep the others waiting.
        if (error == EHOSTUNREACH) server.rules.dropClient(delivery.identity);
    }
    zframe_destroy(&frame);
    toWorker(server, std::move(delivery.toWorker));
}

void brokerFromStream(cvServer& server) {
    zframe_t* frame = zframe_recv(server.streamBound);
    if (frame == nullptr) return;
    const std::vector<std::string> clients = server.rules.streamingClients();
    for (const std::string& client : clients) {
        if (!sendToClient(server, client, zframe_data(frame), zframe_size(frame)) && errno == EHOSTUNREACH) {
            server.rules.dropClient(client);
        }
    }
    zframe_destroy(&frame);
}

void brokerFromBeacon(cvServer& server) {
    zmsg_t* message = zmsg_recv(server.beacon);
    if (message == nullptr) return;
    if (zmsg_size(message) == 2) {
        zmsg_first(message);
        zframe_t* payload = zmsg_next(message);
        const size_t length = strlen(CV_DISCOVERY_BEACON_TEXT);
        if (zframe_size(payload) >= length &&
            memcmp(zframe_data(payload), CV_DISCOVERY_BEACON_TEXT, length) == 0) {
            if (server.model == 0) {
                cvTrace(CV_TRACE_SERVER, "Discovery not allowed (Beacon), model not set.\n");
            } else if (!server.publishing) {
                const linkSpec spec = specifier(server);
                zsock_send(server.beacon, "sbi", "PUBLISH", &spec, sizeof spec,
                           CV_DISCOVERY_BEACON_INTERVAL_MS);
                server.publishing = true;
                server.publishStartMs = nowMs();
            }
        }
    }
    zmsg_destroy(&message);
}

void brokerMain(zsock_t* pipe, void* argument) {
    cvServer& server = *static_cast<cvServer*>(argument);
    zpoller_t* poller = zpoller_new(pipe, server.requestBound, server.frontend, server.streamBound, nullptr);
    if (poller != nullptr && server.beacon != nullptr) zpoller_add(poller, server.beacon);
    zsock_signal(pipe, poller != nullptr ? 0 : 1);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kPollTimeoutMs);
        if (zpoller_terminated(poller)) break;
        if (which == pipe) {
            zmsg_t* message = zmsg_recv(pipe);
            const int status = message != nullptr ? zmsg_signal(message) : -1;
            zmsg_destroy(&message);
            if (status != kFlushSignal) break;
            server.rules.flushOwners();
        } else if (which == server.frontend) {
            brokerFromClient(server);
        } else if (which == server.requestBound) {
            brokerFromWorker(server);
        } else if (which == server.streamBound) {
            brokerFromStream(server);
        } else if (server.beacon != nullptr && which == server.beacon) {
            brokerFromBeacon(server);
        }
        if (server.publishing && nowMs() - server.publishStartMs > kBeaconAnswerMs) {
            zstr_sendx(server.beacon, "SILENCE", nullptr);
            server.publishing = false;
        }
    }
    zpoller_destroy(&poller);
}

// ---- Request worker ---------------------------------------------------------

void sendControl(cvServer& server, uint8_t command, uint16_t count) {
    const uint8_t frame[3] = {command, uint8_t(count >> 8), uint8_t(count)};
    zmq_send(handle(server.requestConnected), frame, sizeof frame, 0);
}

// The next packet from the device, or null after timeoutMs, when the link
// goes away, or when the server stops.
cvPacket* awaitReply(cvServer& server, uint32_t timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    while (!server.stopping) {
        const int64_t left = deadline - nowMs();
        if (left <= 0) return nullptr;
        const uint32_t slice = uint32_t(std::min<int64_t>(left, kReplySliceMs));
        if (cvPacket* packet = cvLink_AwaitPacket(server.device, slice)) return packet;
        if (cvLink_GetStatus(server.device) == cvLinkStatusNoStream) return nullptr;
    }
    return nullptr;
}

void serveRequest(cvServer& server, const uint8_t* bytes, size_t size) {
    cvPacket* packet = cvshare::PacketFromFrame(bytes, size);
    if (packet == nullptr) return;
    const bool awaits = cvshare::AwaitsReply(packet);
    // Whatever the device sent before this request (a late reply, an answer
    // to a packet nobody awaits, a resynchronisation's extra answers) is no
    // reply to it, and would otherwise reach this request's owner.
    unsigned stale = 0;
    while (cvPacket* old = cvLink_GetPacket(server.device)) {
        cvPacket_Destroy(&old);
        ++stale;
    }
    if (stale > 0) cvTrace(CV_TRACE_SERVER, "cvServer: %u stale packets from the device dropped\n", stale);
    const cvErr rc = cvLink_PutPacket(server.device, packet);
    cvPacket_Destroy(&packet);
    if (rc != cvErrNone) {
        // Packets that await nothing have no owner at the broker.
        if (awaits) sendControl(server, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    if (!awaits) return;
    std::vector<cvPacket*> replies;
    for (;;) {
        cvPacket* reply = awaitReply(server, kReplyTimeoutMs);
        if (reply == nullptr) break;
        replies.push_back(reply);
        if (!cvshare::IsContinuedPayload(reply) || replies.size() == UINT16_MAX) break;
    }
    if (replies.empty()) {
        cvTrace(CV_TRACE_SERVER, "cvServer: no reply from the device\n");
        sendControl(server, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sendControl(server, SERVER_CMD_INCOMING_PACKETS, uint16_t(replies.size()));
    for (cvPacket*& reply : replies) {
        const cvshare::Frame frame = cvshare::FrameFromPacket(reply);
        zmq_send(handle(server.requestConnected), frame.data(), frame.size(), 0);
        cvPacket_Destroy(&reply);
    }
}

void workerMain(zsock_t* pipe, void* argument) {
    cvServer& server = *static_cast<cvServer*>(argument);
    zpoller_t* poller = zpoller_new(pipe, server.requestConnected, nullptr);
    zsock_signal(pipe, poller != nullptr ? 0 : 1);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kPollTimeoutMs);
        if (zpoller_terminated(poller) || which == pipe) break;
        if (which != server.requestConnected) continue;
        zframe_t* frame = zframe_recv(server.requestConnected);
        if (frame == nullptr) continue;
        serveRequest(server, zframe_data(frame), zframe_size(frame));
        zframe_destroy(&frame);
    }
    zpoller_destroy(&poller);
}

// ---- Multicast responder (local mode) ---------------------------------------

// A receiver for the local discovery group that hears this machine only: it is
// bound to the group's address (not to any address, so nothing sent to the
// machine's own addresses reaches it), joins the group on the loop-back
// interface alone and takes no datagram of memberships other sockets hold.
// No address reuse, so a client's probe of the port finds it taken. -1 when
// the port is taken or the socket cannot be set up.
int loopbackReceiver(in_addr group, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr = group;
    bound.sin_port = htons(port);
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    const int off = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void responderMain(zsock_t* pipe, void* argument) {
    cvServer& server = *static_cast<cvServer*>(argument);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    in_addr group{};
    inet_pton(AF_INET, CV_DISCOVERY_LOCAL_GROUP, &group);
    int receiver = -1;
    cvMulticast* sender = nullptr;
    for (int j = 0; j < CV_DISCOVERY_LOCAL_PORT_COUNT && receiver < 0; ++j) {
        receiver = loopbackReceiver(group, uint16_t(CV_DISCOVERY_LOCAL_REQUEST_PORT_BASE + j));
        if (receiver >= 0) {
            sender = cvMulticast_Create(loopback, group.s_addr,
                                        uint16_t(CV_DISCOVERY_LOCAL_REPLY_PORT_BASE + j), true);
            if (sender == nullptr) {
                close(receiver);
                receiver = -1;
            }
        }
    }
    server.responderReady = receiver >= 0;
    zsock_signal(pipe, 0);
    while (receiver >= 0) {
        zmq_pollitem_t items[2] = {{handle(pipe), 0, ZMQ_POLLIN, 0}, {nullptr, receiver, ZMQ_POLLIN, 0}};
        if (zmq_poll(items, 2, kPollTimeoutMs) < 0 && errno != EINTR) break;
        if (items[0].revents & ZMQ_POLLIN) break;  // told to stop
        if ((items[1].revents & ZMQ_POLLIN) == 0) continue;
        uint8_t request[4];
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t got = recvfrom(receiver, request, sizeof request, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromSize);
        // Only this machine's loop-back senders are answered.
        if (got != ssize_t(sizeof request) || (ntohl(from.sin_addr.s_addr) >> 24) != 127) continue;
        uint32_t value;
        memcpy(&value, request, sizeof value);
        if (value != CV_DISCOVERY_LOCAL_REQUEST) continue;
        if (server.model == 0) {
            cvTrace(CV_TRACE_SERVER, "Discovery not allowed (Multicast), model not set.\n");
            continue;
        }
        const linkSpec spec = specifier(server);
        cvMulticast_Send(sender, &spec, sizeof spec);
    }
    if (receiver >= 0) close(receiver);
    cvMulticast_Destroy(&sender);
}

// ---- Beacon agent (network mode) --------------------------------------------

bool startBeacon(cvServer& server) {
    const std::string text = dotted(server.interfaceAddress);
    if (!zBeaconInterface_backupSetAndLock(text.c_str())) return false;
    bool ok = false;
    server.beacon = zactor_new(zbeacon, nullptr);
    if (server.beacon != nullptr) {
        zsock_set_rcvtimeo(server.beacon, kBeaconReplyTimeoutMs);
        zsock_send(server.beacon, "si", "CONFIGURE", CV_DISCOVERY_BEACON_PORT);
        char* hostname = zstr_recv(server.beacon);
        if (hostname != nullptr && *hostname != '\0') {
            in_addr address{};
            ok = inet_pton(AF_INET, hostname, &address) == 1;
            server.advertised = address.s_addr;
            const char* subscription = CV_DISCOVERY_BEACON_TEXT;
            zsock_send(server.beacon, "sb", "SUBSCRIBE", subscription, strlen(subscription));
            zsock_set_rcvtimeo(server.beacon, kBeaconReceiveTimeoutMs);
        }
        zstr_free(&hostname);
    }
    zBeaconInterface_restoreAndUnlock();
    return ok;
}

void destroyFromTable(void** server) {
    auto* typed = static_cast<cvServer*>(*server);
    cvServer_Destroy(&typed);
    *server = nullptr;
}

}  // namespace

extern "C" {

cvServer* cvServer_Create(cvLinkHandle linkHandle, uint32_t interfaceAddress, bool localOnly) {
    if (cvLink_GetStatus(linkHandle) == cvLinkStatusNoStream) return nullptr;
    auto* server = new (std::nothrow) cvServer;
    if (server == nullptr) return nullptr;
    server->device = linkHandle;
    server->serialNumber = cvLink_GetIdentifier(linkHandle);
    server->localOnly = localOnly;
    server->interfaceAddress = interfaceAddress != 0 ? interfaceAddress : htonl(INADDR_LOOPBACK);
    return server;
}

cvErr cvServer_Start(cvServer* server) {
    if (!valid(server)) return cvErrParam;
    if (server->started) return cvErrBusy;
    if (!cvCzmq_Init()) return cvErrResource;
    server->started = true;
    server->frontend = newSocket(ZMQ_ROUTER);
    if (server->frontend == nullptr) return cvErrResource;
    // Replies to a client that is gone fail at once instead of vanishing.
    zsock_set_router_mandatory(server->frontend, 1);
    zsock_set_maxmsgsize(server->frontend, kMaxClientMessage);

    if (!server->serverCertificate.empty()) {
        zcert_t* cert = zcert_load(server->serverCertificate.c_str());
        // A certificate without its secret half leaves the secret key zero.
        const bool usable = cert != nullptr && strspn(zcert_secret_txt(cert), "0") != cvshare::kKeyText;
        if (usable) {
            zcert_apply(cert, server->frontend);
            zsock_set_curve_server(server->frontend, 1);
            server->publicKey = zcert_public_txt(cert);
        }
        zcert_destroy(&cert);
        if (!usable) {
            cvTrace(CV_TRACE_SERVER, "cvServer: no key pair in %s\n", server->serverCertificate.c_str());
            return cvErrResource;
        }
        char domain[64];
        snprintf(domain, sizeof domain, "cvServer-%p", static_cast<void*>(server));
        // The serving process's own client link speaks with the server's keys.
        std::set<std::string> keys = cvshare::LoadPublicKeys(server->clientCertificates);
        keys.insert(server->publicKey);
        if (!cvshare::AuthRegister(domain, std::move(keys))) return cvErrResource;
        server->zapDomain = domain;
        zsock_set_zap_domain(server->frontend, domain);
    }

    uint32_t interfaces[CV_DISCOVERY_MAX_INTERFACES];
    const uint32_t count =
        server->localOnly ? 0 : cvDiscovery_GetIPv4Interfaces(interfaces, CV_DISCOVERY_MAX_INTERFACES);
    if (count > 0) {
        if (server->interfaceAddress == htonl(INADDR_LOOPBACK)) server->interfaceAddress = interfaces[0];
        if (!startBeacon(*server)) return cvErrResource;
    } else {
        server->interfaceAddress = htonl(INADDR_LOOPBACK);
        server->advertised = htonl(INADDR_LOOPBACK);
    }

    const std::string where = server->localOnly ? std::string("127.0.0.1") : dotted(server->interfaceAddress);
    const int port = zsock_bind(server->frontend, "tcp://%s:*", where.c_str());
    if (port <= 0) return cvErrResource;
    server->port = uint16_t(port);
    if (!makePipe(*server, "request", &server->requestBound, &server->requestConnected, true) ||
        !makePipe(*server, "stream", &server->streamBound, &server->streamConnected, false)) {
        return cvErrResource;
    }
    // The responder reports the port, so it starts once the port is known.
    if (server->beacon == nullptr) {
        server->responder = zactor_new(responderMain, server);
        if (server->responder == nullptr || !server->responderReady) return cvErrResource;
    }

    if (server->localOnly) {
        server->deviceNode = cvshare::DeviceNode(server->serialNumber);
        cvTrace(CV_TRACE_SERVER, "cvServer: local peers need access to %s\n",
                server->deviceNode.empty() ? "(device node unknown)" : server->deviceNode.c_str());
    }
    server->broker = zactor_new(brokerMain, server);
    if (server->broker == nullptr) return cvErrResource;
    server->worker = zactor_new(workerMain, server);
    if (server->worker == nullptr) return cvErrResource;

    if (cvLink_InstallUserPacketFilter(server->device, streamingFilter, server) != cvErrNone)
        return cvErrResource;
    server->filterInstalled = true;
    while (cvPacket* stale = cvLink_GetPacket(server->device)) cvPacket_Destroy(&stale);
    cvTrace(CV_TRACE_SERVER, "cvServer: serving %08X on %s:%u\n", server->serialNumber, where.c_str(),
            server->port);
    return cvErrNone;
}

cvErr cvServer_GetPort(cvServer* server, uint16_t* port) {
    if (!valid(server) || port == nullptr) return cvErrParam;
    *port = server->port;
    return cvErrNone;
}

cvErr cvServer_GetInterface(cvServer* server, uint32_t* address) {
    if (!valid(server) || address == nullptr) return cvErrParam;
    *address = server->interfaceAddress;
    return cvErrNone;
}

cvErr cvServer_SetModuleAddress(cvServer* server, uint8_t address) {
    if (!valid(server)) return cvErrParam;
    server->moduleAddress = address;
    return cvErrNone;
}

cvErr cvServer_SetModel(cvServer* server, uint8_t model) {
    if (!valid(server)) return cvErrParam;
    server->model = model;
    return cvErrNone;
}

cvErr cvServer_SetCurve(cvServer* server, const char* serverCertificate, const char* clientCertificates) {
    if (!valid(server) || serverCertificate == nullptr || *serverCertificate == '\0' ||
        clientCertificates == nullptr || *clientCertificates == '\0')
        return cvErrParam;
    if (server->started) return cvErrBusy;
    server->serverCertificate = serverCertificate;
    server->clientCertificates = clientCertificates;
    return cvErrNone;
}

cvErr cvServer_GetPublicKey(cvServer* server, char* keyText) {
    if (!valid(server) || keyText == nullptr) return cvErrParam;
    if (server->publicKey.size() != cvshare::kKeyText) return cvErrNotFound;
    memcpy(keyText, server->publicKey.c_str(), cvshare::kKeyText + 1);
    return cvErrNone;
}

cvErr cvServer_FlushFIFO(cvServer* server) {
    if (!valid(server)) return cvErrParam;
    if (server->broker == nullptr) return cvErrNotReady;
    return zsock_signal(server->broker, kFlushSignal) == 0 ? cvErrNone : cvErrResource;
}

cvErr cvServer_Destroy(cvServer** pointer) {
    if (pointer == nullptr || !valid(*pointer)) return cvErrParam;
    cvServer* server = *pointer;
    *pointer = nullptr;
    // The filter is removed under the link's filter lock, so the reader no
    // longer touches the streaming pipe afterwards.
    if (server->filterInstalled) cvLink_InstallUserPacketFilter(server->device, nullptr, nullptr);
    server->stopping = true;
    zactor_destroy(&server->worker);
    zactor_destroy(&server->broker);
    zactor_destroy(&server->responder);
    zactor_destroy(&server->beacon);
    zsock_destroy(&server->frontend);
    zsock_destroy(&server->requestBound);
    zsock_destroy(&server->requestConnected);
    zsock_destroy(&server->streamBound);
    zsock_destroy(&server->streamConnected);
    if (!server->zapDomain.empty()) {
        cvshare::AuthUnregister(server->zapDomain);
        // Keys set for this server's own client link (cvLink_CreateServerWithKeys).
        cvshare::SetClientKeys(server->interfaceAddress, server->port, {});
    }
    server->magic = 0;
    delete server;
    return cvErrNone;
}

}  // extern "C"

namespace cvshare {

// The hand-over used by the client-link side (cvLink_CreateServer).
cvLinkServerDestroyProc ServerDestroyProc() { return destroyFromTable; }

}  // namespace cvshare
