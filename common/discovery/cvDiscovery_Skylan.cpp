// Discovery of link-sharing servers: a port scan of the numbered multicast
// ports on this machine, or UDP beacons on a network interface.
#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "common/base/cvTrace.h"
#include "common/discovery/internal/cvCzmqInit.h"
#include "common/discovery/internal/cvDiscoveryInternal.h"
#include "common/discovery/internal/cvMulticast.h"

namespace cv {

namespace {

// Longest wait for the beacon agent to answer a command.
constexpr int kAgentReplyTimeoutMs = 2000;

uint32_t ipv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

}  // namespace

SkylanCollector::SkylanCollector(cvDiscoveryCallback callback, void* reference, bool localMode)
    : tally_(callback, reference), localMode_(localMode) {}

void SkylanCollector::offer(const void* reply, int length) {
    if (tally_.stopped() || !reply || length != static_cast<int>(sizeof(linkSpec))) return;
    linkSpec spec;
    memcpy(&spec, reply, sizeof spec);
    // Whatever a client connects to must be a served device.
    if (spec.type != linkTypeSkylanClient) return;
    if (localMode_ && spec.ipAddress != htonl(INADDR_LOOPBACK) &&
        (ownAddress_ == 0 || spec.ipAddress != ownAddress_)) {
        cvTrace(CV_TRACE_DISCOVERY, "discovery: server of %08X is not local, skipped\n", spec.serialNumber);
        return;
    }
    if (std::find(reported_.begin(), reported_.end(), spec.serialNumber) != reported_.end()) return;
    reported_.push_back(spec.serialNumber);
    tally_.report(spec);
}

void discoverLocalServers(SkylanCollector& collector) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const uint32_t group = ipv4(CV_DISCOVERY_LOCAL_GROUP);
    for (int i = 0; i < CV_DISCOVERY_LOCAL_PORT_COUNT && !collector.stopped(); ++i) {
        const auto requestPort = static_cast<uint16_t>(CV_DISCOVERY_LOCAL_REQUEST_PORT_BASE + i);
        const auto replyPort = static_cast<uint16_t>(CV_DISCOVERY_LOCAL_REPLY_PORT_BASE + i);
        // A port we can take is a port no server holds.
        if (cvMulticast* probe = cvMulticast_Create(loopback, group, requestPort, false)) {
            cvMulticast_Destroy(&probe);
            continue;
        }
        cvMulticast* receiver = cvMulticast_Create(loopback, group, replyPort, false);
        cvMulticast* sender = cvMulticast_Create(loopback, group, requestPort, true);
        if (receiver && sender) {
            const uint32_t request = CV_DISCOVERY_LOCAL_REQUEST;
            if (cvMulticast_Send(sender, &request, sizeof request) == static_cast<int>(sizeof request)) {
                // Room for more than a specifier, so a longer reply is told apart.
                uint8_t reply[2 * sizeof(linkSpec)];
                collector.offer(reply, cvMulticast_Receive(receiver, reply, sizeof reply));
            }
        }
        cvMulticast_Destroy(&receiver);
        cvMulticast_Destroy(&sender);
    }
}

void discoverBeaconServers(SkylanCollector& collector) {
    if (!cvCzmq_Init()) return;
    zactor_t* agent = zactor_new(zbeacon, nullptr);
    if (!agent) return;
    zsock_set_rcvtimeo(agent, kAgentReplyTimeoutMs);
    zsock_send(agent, "si", "CONFIGURE", CV_DISCOVERY_BEACON_PORT);
    char* hostname = zstr_recv(agent);
    if (hostname && *hostname) {
        collector.setOwnAddress(ipv4(hostname));
        cvTrace(CV_TRACE_DISCOVERY, "discovery: beacons from %s\n", hostname);
        const char* text = CV_DISCOVERY_BEACON_TEXT;
        zsock_send(agent, "sbi", "PUBLISH", text, strlen(text), CV_DISCOVERY_BEACON_INTERVAL_MS);
        zsock_send(agent, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
        zsock_set_rcvtimeo(agent, CV_DISCOVERY_BEACON_INTERVAL_MS);
        // A time window rather than a count of receives: a busy network must
        // not use up the receives before a slower server answers.
        const auto windowEnd =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(CV_DISCOVERY_BEACON_WINDOW_MS);
        while (!collector.stopped() && std::chrono::steady_clock::now() < windowEnd) {
            zmsg_t* beacon = zmsg_recv(agent);
            if (!beacon) continue;
            if (zmsg_size(beacon) == 2) {
                zframe_t* sender = zmsg_first(beacon);
                zframe_t* payload = zmsg_next(beacon);
                (void)sender;
                collector.offer(zframe_data(payload), static_cast<int>(zframe_size(payload)));
            }
            zmsg_destroy(&beacon);
        }
        zstr_sendx(agent, "SILENCE", nullptr);
        zstr_sendx(agent, "UNSUBSCRIBE", nullptr);
    }
    zstr_free(&hostname);
    zactor_destroy(&agent);
}

}  // namespace cv
