// The client stream of a served device: a dealer socket to the server, owned
// by a forwarding actor, and two in-process pairs that hand frames to and from
// the link's reader and writer threads (ZeroMQ sockets are single-threaded).
#include <arpa/inet.h>
#include <czmq.h>

#include <string.h>

#include <new>
#include <string>

#include "common/base/cvTime.h"
#include "common/base/cvTrace.h"
#include "common/discovery/cvDiscovery.h"
#include "common/discovery/internal/cvCzmqInit.h"
#include "common/share/cvServer.h"
#include "common/share/internal/cvBrokerRules.h"
#include "common/share/internal/cvShareAuth.h"

namespace {

// The forwarding actor wakes at least this often, so a stop on its pipe is noticed promptly.
constexpr int kActorPollMs = 1000;
// A get finding no frame waits this long on its socket before it answers
// cvErrNotReady, like the other stream kinds.
constexpr int kGetWaitMs = 5;
// With a 1 ms pause between tries, a full queue holds a frame for about 100 ms before it is given
// up.
constexpr int kSendAttempts = 100;
constexpr uint32_t kSendRetryMs = 1;
// A server sends packet frames and streaming batches of at most 4096 bytes; a
// peer announcing far more (a server found by discovery may be anyone's) is
// cut off before this process allocates room for it.
constexpr int kMaxServerMessage = 65536;

// Path of a write: outgoingBound to outgoingConnected, then the actor forwards it to frontend.
// Path of a reply: frontend, then the actor forwards it to incomingConnected and on to
// incomingBound for clientGet. After start, only the actor touches frontend and the two connected
// ends.
struct ClientStream {
    zsock_t* frontend = nullptr;           // forwarding actor
    zsock_t* outgoingBound = nullptr;      // writers (serialised by the link)
    zsock_t* outgoingConnected = nullptr;  // forwarding actor
    zsock_t* incomingBound = nullptr;      // the link's reader
    zsock_t* incomingConnected = nullptr;  // forwarding actor
    zactor_t* actor = nullptr;
    zframe_t* frame = nullptr;  // being read
    // Index of the next byte of frame that clientGet hands out.
    size_t position = 0;
};

// One frame, retried while the socket's queue is full.
bool sendFrame(zsock_t* socket, const void* bytes, size_t length) {
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (zmq_send(zsock_resolve(socket), bytes, length, ZMQ_DONTWAIT) >= 0) return true;
        // Only a full queue is retried; any other send error fails at once.
        if (errno != EAGAIN) return false;
        cvTime_MSSleep(kSendRetryMs);
    }
    return false;
}

void forward(zsock_t* from, zsock_t* to) {
    zframe_t* frame = zframe_recv(from);
    if (frame == nullptr) return;
    // A frame that cannot be passed on is dropped and freed, and the actor goes on with the next
    // one.
    if (!sendFrame(to, zframe_data(frame), zframe_size(frame))) {
        cvTrace(CV_TRACE_CLIENT_STREAM, "client stream: frame of %zu bytes dropped\n", zframe_size(frame));
    }
    zframe_destroy(&frame);
}

void forwarderMain(zsock_t* pipe, void* argument) {
    ClientStream& stream = *static_cast<ClientStream*>(argument);
    zpoller_t* poller = zpoller_new(pipe, stream.frontend, stream.outgoingConnected, nullptr);
    // zactor_new waits for this signal. With no poller, the thread ends straight away.
    zsock_signal(pipe, poller != nullptr ? 0 : 1);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kActorPollMs);
        if (zpoller_terminated(poller) || which == pipe) break;
        if (which == stream.frontend) {
            forward(stream.frontend, stream.incomingConnected);
        } else if (which == stream.outgoingConnected) {
            forward(stream.outgoingConnected, stream.frontend);
        }
    }
    zpoller_destroy(&poller);
}

zsock_t* newSocket(int type) {
    zsock_t* socket = zsock_new(type);
    if (socket != nullptr) zsock_set_linger(socket, 0);
    return socket;
}

bool makePair(ClientStream& stream, const char* name, zsock_t** bound, zsock_t** connected) {
    char endpoint[96];
    // The stream's address makes the endpoint unique in the process, and the name keeps the
    // stream's two pairs apart.
    snprintf(endpoint, sizeof endpoint, "inproc://cvClient-%p-%s", static_cast<void*>(&stream), name);
    *bound = newSocket(ZMQ_PAIR);
    *connected = newSocket(ZMQ_PAIR);
    // Sockets already made stay in the struct, so the caller's release frees them.
    if (*bound == nullptr || *connected == nullptr) return false;
    return zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*connected, "%s", endpoint) == 0;
}

void release(ClientStream* stream) {
    // The actor goes first so its thread has stopped before the sockets it polls are destroyed.
    // Members still null, as on a partly built stream, are skipped by czmq's destroy calls.
    zactor_destroy(&stream->actor);
    zframe_destroy(&stream->frame);
    zsock_destroy(&stream->frontend);
    zsock_destroy(&stream->outgoingBound);
    zsock_destroy(&stream->outgoingConnected);
    zsock_destroy(&stream->incomingBound);
    zsock_destroy(&stream->incomingConnected);
    delete stream;
}

cvErr clientGet(void* reference, uint8_t* byte) {
    auto& stream = *static_cast<ClientStream*>(reference);
    // A used-up frame is freed before waiting for the next one. For example, with a 3-byte frame,
    // gets 1 to 3 return its bytes and get 4 frees it and polls again.
    if (stream.frame != nullptr && stream.position >= zframe_size(stream.frame))
        zframe_destroy(&stream.frame);
    while (stream.frame == nullptr) {
        zmq_pollitem_t item = {zsock_resolve(stream.incomingBound), 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, kGetWaitMs) <= 0) return cvErrNotReady;
        stream.frame = zframe_recv_nowait(stream.incomingBound);
        if (stream.frame == nullptr) return cvErrNotReady;
        stream.position = 0;
        // Empty frames carry no bytes and are skipped by looping again.
        if (zframe_size(stream.frame) == 0) zframe_destroy(&stream.frame);
    }
    *byte = zframe_data(stream.frame)[stream.position++];
    return cvErrNone;
}

// Bytes go to the server only as whole frames through clientWrite.
cvErr clientPut(void*, uint8_t) { return cvErrUnimplemented; }

cvErr clientWrite(void* reference, const uint8_t* bytes, uint32_t length) {
    auto& stream = *static_cast<ClientStream*>(reference);
    // Each write becomes exactly one frame for the server.
    return sendFrame(stream.outgoingBound, bytes, length) ? cvErrNone : cvErrWrite;
}

cvErr clientDelete(void* reference) {
    release(static_cast<ClientStream*>(reference));
    return cvErrNone;
}

cvErr makeClientStream(uint32_t address, uint32_t port, cvStream** stream) {
    // Checked before narrowing, so a port such as 70000 cannot wrap to 4464.
    if (port == 0 || port > 0xFFFF) return cvErrParam;
    return cvStream_CreateClient(address, uint16_t(port), stream);
}

}  // namespace

extern "C" {

cvErr cvStream_CreateClient(uint32_t address, uint16_t port, cvStream** result) {
    if (result == nullptr) return cvErrParam;
    *result = nullptr;
    if (!cvCzmq_Init()) return cvErrResource;
    auto* stream = new (std::nothrow) ClientStream;
    if (stream == nullptr) return cvErrMemory;
    stream->frontend = newSocket(ZMQ_DEALER);
    if (stream->frontend == nullptr) {
        release(stream);
        return cvErrMemory;
    }
    zsock_set_maxmsgsize(stream->frontend, kMaxServerMessage);
    cvshare::ClientKeys keys;
    // Keys are looked up by the exact address and port given, so they must be set with
    // cvStream_SetClientKeys before this call. A stream already made keeps the mode it was created
    // with.
    if (cvshare::GetClientKeys(address, port, &keys)) {
        zcert_t* cert = zcert_load(keys.clientCertificate.c_str());
        if (cert == nullptr) {
            cvTrace(CV_TRACE_CLIENT_STREAM, "client stream: no key pair in %s\n", keys.clientCertificate.c_str());
            release(stream);
            return cvErrConnection;
        }
        // Gives the dealer the client's key pair. Together with the server key below, this makes
        // the connection CURVE; both are set before the connect.
        zcert_apply(cert, stream->frontend);
        zcert_destroy(&cert);
        zsock_set_curve_serverkey(stream->frontend, keys.serverPublicKey.c_str());
    }
    char text[CV_DISCOVERY_IPV4_TEXT_SIZE];
    // A TCP connect in ZeroMQ does not wait for the peer, so a server that is not running does not
    // fail here.
    if (cvDiscovery_ConvertIPv4Interface(address, text, sizeof text) == 0 ||
        zsock_connect(stream->frontend, "tcp://%s:%d", text, int(port)) != 0 ||
        !makePair(*stream, "out", &stream->outgoingBound, &stream->outgoingConnected) ||
        !makePair(*stream, "in", &stream->incomingBound, &stream->incomingConnected)) {
        release(stream);
        return cvErrConnection;
    }
    stream->actor = zactor_new(forwarderMain, stream);
    if (stream->actor == nullptr) {
        release(stream);
        return cvErrResource;
    }
    *result = cvStream_Create(clientGet, clientPut, clientWrite, clientDelete, stream);
    if (*result == nullptr) {
        release(stream);
        return cvErrResource;
    }
    cvTrace(CV_TRACE_CLIENT_STREAM, "client stream: connected to %s:%u\n", text, unsigned(port));
    return cvErrNone;
}

cvErr cvStream_SetClientKeys(uint32_t address, uint16_t port, const char* serverPublicKey,
                             const char* clientCertificate) {
    if (serverPublicKey == nullptr || *serverPublicKey == '\0') {
        cvshare::SetClientKeys(address, port, {});
        return cvErrNone;
    }
    // kKeyText is the length of a Z85 public key, and a client certificate must be named.
    if (strlen(serverPublicKey) != cvshare::kKeyText || clientCertificate == nullptr || *clientCertificate == '\0')
        return cvErrParam;
    cvshare::SetClientKeys(address, port, {serverPublicKey, clientCertificate});
    return cvErrNone;
}

}  // extern "C"

namespace cvshare {

// Hands link code the factory that turns a server address and port into a client stream.
cvLinkClientStreamFactory ClientStreamFactory() { return makeClientStream; }

}  // namespace cvshare
