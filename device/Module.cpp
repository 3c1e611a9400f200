/*
 * Wraps one owned Link as an addressed device. Each connect path (discovery, a link specifier,
 * reconnect) ends with autoNetwork, which asks the device for its module address and adopts it;
 * connecting through another module's link turns that step off. Module queries all go through
 * query(), which sends a command 0x49 packet to address_ and takes the first reply whose first two
 * data bytes are 0x49 and the request's first byte. Each caller then checks the reply's length and
 * echoed bytes before reading its answer, and debug() does the same kind of echo check over
 * command 0x17.
 */
#include "device/Module.h"

#include <cstring>

#include "common/base/cvTime.h"
#include "common/base/cvTrace.h"
#include "common/link/cvLink.h"
#include "common/packet/cvUEI.h"

namespace Tessaro::Corvel {

namespace {

constexpr uint8_t kQueryCommand = 0x49;
constexpr uint8_t kQueryBuild = 0xFF;
constexpr uint8_t kQueryHasUEI = 0x01;
constexpr uint8_t kQueryClassQuantity = 0x04;
constexpr uint8_t kQuerySubClassQuantity = 0x05;
constexpr uint8_t kQueryEntityGroup = 0x06;
constexpr uint8_t kDebugCommand = 0x17;
constexpr int kAutoNetworkAttempts = 4;
constexpr uint32_t kAutoNetworkPauseMs = 5;

}  // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networking, uint8_t model)
    : link_(std::make_unique<Link>("Link")), address_(address), networking_(networking), model_(model) {}

Module::~Module() = default;

// Tries up to kAutoNetworkAttempts (4) times, pausing 5 ms after each cvErrNotReady, and stops at
// the first other result; the trace fires only when all four attempts were not ready, and the last
// result is returned either way.
cvErr Module::autoNetwork() {
    if (!networking_) return cvErrNone;
    uint8_t reported = 0;
    cvErr rc = cvErrNotReady;
    int attempt = 0;
    for (; attempt < kAutoNetworkAttempts; ++attempt) {
        rc = link_->getModuleAddress(&reported);
        if (rc != cvErrNotReady) break;
        cvTime_MSSleep(kAutoNetworkPauseMs);
    }
    if (attempt == kAutoNetworkAttempts) cvTrace(CV_TRACE_AUTOROUTE, "BOO! Failed to autoNetwork\n");
    // A reported address of 0, or any failure, leaves address_ unchanged; e.g. constructed with
    // 0x10 and the device answering 0x22, later queries go to 0x22.
    if (rc == cvErrNone && reported != 0 && reported != address_) address_ = reported;
    return rc;
}

cvErr Module::connect(linkType type, uint32_t serial) {
    // Unlike discoverAndConnect, this entry point refuses serial 0 with cvErrParam instead of
    // passing it on to discovery.
    if (serial == 0) return cvErrParam;
    return discoverAndConnect(type, serial);
}

cvErr Module::discoverAndConnect(linkType type, uint32_t serial) {
    if (!link_) return cvErrInitialization;
    const cvErr rc = link_->discoverAndConnect(type, serial, model_);
    return rc == cvErrNone ? autoNetwork() : rc;
}

cvErr Module::connectFromSpec(const linkSpec& spec) {
    if (!link_) return cvErrInitialization;
    // An already connected link is refused here with cvErrBusy, whereas connectThroughLinkModule
    // treats the same case as success.
    if (link_->isConnected()) return cvErrBusy;
    cvErr rc = link_->setLinkSpecifier(spec);
    if (rc != cvErrNone) return rc;
    rc = link_->connect();
    return rc == cvErrNone ? autoNetwork() : rc;
}

cvErr Module::connectThroughLinkModule(Module* other) {
    if (!link_) return cvErrInitialization;
    if (link_->isConnected()) return cvErrNone;
    if (other == nullptr || !other->link_) return cvErrInitialization;
    // Starts from a copy of the other link's specifier and configuration; the configuration is
    // applied to this link before its specifier is set.
    linkSpec spec{};
    cvErr rc = other->link_->getLinkSpecifier(&spec);
    if (rc != cvErrNone) return rc;
    SkylanConfig config;
    other->link_->getConfig(&config);
    rc = link_->setConfig(config);
    if (rc != cvErrNone) return rc;
    // With sharing enabled the copied specifier is replaced by a Skylan client specifier aimed at
    // the other link's server interface and port, with the transport field zeroed; otherwise the
    // other link's own specifier is reused as is.
    if (config.enabled) {
        // Reach the router's device through its link-sharing server.
        std::memset(spec.transport, 0, sizeof spec.transport);
        spec.type = linkTypeSkylanClient;
        spec.ipAddress = config.networkInterface;
        spec.ipPort = config.assignedPort;
    }
    rc = link_->setLinkSpecifier(spec);
    if (rc != cvErrNone) return rc;
    rc = link_->connectThroughLinkModule(*other->link_);
    // The address stays as constructed: the router would answer the query.
    if (rc == cvErrNone) networking_ = false;
    return rc;
}

cvErr Module::reconnect() {
    if (!link_) return cvErrInitialization;
    const cvErr rc = link_->connect();
    return rc == cvErrNone ? autoNetwork() : rc;
}

cvErr Module::disconnect() { return link_ ? link_->disconnect() : cvErr(cvErrInitialization); }

bool Module::isConnected() const { return link_ && link_->isConnected(); }

// Without a link the status reads cvLinkStatusQueueError.
uint32_t Module::getStatus() const { return link_ ? link_->getStatus() : uint32_t(cvLinkStatusQueueError); }

uint8_t Module::getModuleAddress() const { return address_; }

void Module::setModuleAddress(uint8_t address) { address_ = address; }

cvErr Module::getLinkSpecifier(linkSpec* spec) const {
    return link_ ? link_->getLinkSpecifier(spec) : cvErr(cvErrNotReady);
}

cvErr Module::getConfig(SkylanConfig* config) const {
    if (!link_) return cvErrNotReady;
    return link_->getConfig(config);
}

cvErr Module::setConfig(const SkylanConfig& config) {
    return link_ ? link_->setConfig(config) : cvErr(cvErrNotReady);
}

Link* Module::getLink() { return link_.get(); }

void Module::setNetworkingMode(bool networking) { networking_ = networking; }

cvErr Module::enablePacketLog(const char* path) {
    return link_ ? link_->enablePacketLog(path) : cvErr(cvErrConfiguration);
}

cvErr Module::disablePacketLog() { return link_ ? link_->disablePacketLog() : cvErr(cvErrConfiguration); }

// ---- Module queries ------------------------------------------------------------------

namespace {

// Sends 49 request... and takes the first reply starting 49 request[0].
cvErr query(Link* link, uint8_t address, const uint8_t* request, uint8_t length, uint8_t* reply,
            uint8_t* replyLength) {
    // Requires length >= 1, because request[0] becomes part of the reply match.
    if (link == nullptr || !link->isConnected()) return cvErrConnection;
    cvErr rc = link->sendPacket(address, kQueryCommand, length, request);
    if (rc != cvErrNone) return rc;
    const uint8_t match[2] = {kQueryCommand, request[0]};
    *replyLength = 2;
    return link->receivePacket(address, match, replyLength, reply);
}

}  // namespace

cvErr Module::getBuild(uint32_t* build) {
    if (build == nullptr) return cvErrParam;
    const uint8_t request[1] = {kQueryBuild};
    uint8_t reply[CV_PACKET_MAX_DATA];
    uint8_t length = 0;
    const cvErr rc = query(link_.get(), address_, request, 1, reply, &length);
    if (rc != cvErrNone) return rc;
    // A build reply is six data bytes: 0x49, 0xFF, then four bytes decoded by cvUEI_RetrieveInt
    // from reply + 2.
    if (length != 6) return cvErrSize;
    *build = cvUEI_RetrieveInt(reply + 2);
    return cvErrNone;
}

cvErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // Only the top two bits of flags may be set, and not both, so 0x00, 0x40 and 0x80 pass while
    // 0xC0 or any low bit gives cvErrParam.
    if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) return cvErrParam;
    const uint8_t request[5] = {kQueryHasUEI, command, option, index, flags};
    uint8_t reply[CV_PACKET_MAX_DATA];
    uint8_t length = 0;
    const cvErr rc = query(link_.get(), address_, request, 5, reply, &length);
    if (rc != cvErrNone) return rc;
    // The reply must be 0x49, then the echoed query code, command, option and index, then one
    // answer byte; the flags byte is not part of the echo check. The answer byte in reply[5] is
    // returned as the cvErr value itself.
    if (length != 6 || std::memcmp(reply + 1, request, 4) != 0) return cvErrUnknown;
    return reply[5];
}

cvErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
    if (count == nullptr) return cvErrParam;
    *count = 0;
    const uint8_t request[2] = {kQueryClassQuantity, entityClass};
    uint8_t reply[CV_PACKET_MAX_DATA];
    uint8_t length = 0;
    const cvErr rc = query(link_.get(), address_, request, 2, reply, &length);
    if (rc != cvErrNone) return rc;
    // Expected reply: 0x49, 0x04, the echoed class, then the count in reply[3]; *count was zeroed
    // first so any failure leaves 0.
    if (length != 4 || std::memcmp(reply + 1, request, 2) != 0) return cvErrUnknown;
    *count = reply[3];
    return cvErrNone;
}

// Shared by subClassQuantity and entityGroup, which differ only in the query code `which`; the
// reply must be 0x49, which, class, subclass, then the answer in reply[4], and *out is zeroed
// first so any failure leaves 0.
static cvErr subClassQuery(Link* link, uint8_t address, uint8_t which, uint8_t entityClass, uint8_t subclass,
                           uint8_t* out) {
    if (out == nullptr) return cvErrParam;
    *out = 0;
    const uint8_t request[3] = {which, entityClass, subclass};
    uint8_t reply[CV_PACKET_MAX_DATA];
    uint8_t length = 0;
    const cvErr rc = query(link, address, request, 3, reply, &length);
    if (rc != cvErrNone) return rc;
    if (length != 5 || std::memcmp(reply + 1, request, 3) != 0) return cvErrUnknown;
    *out = reply[4];
    return cvErrNone;
}

cvErr Module::subClassQuantity(uint8_t entityClass, uint8_t subclass, uint8_t* count) {
    return subClassQuery(link_.get(), address_, kQuerySubClassQuantity, entityClass, subclass, count);
}

cvErr Module::entityGroup(uint8_t entityClass, uint8_t subclass, uint8_t* group) {
    return subClassQuery(link_.get(), address_, kQueryEntityGroup, entityClass, subclass, group);
}

cvErr Module::debug(const uint8_t* data, uint8_t length) {
    if (!link_ || !link_->isConnected()) return cvErrConnection;
    // The limit is CV_PACKET_MAX_DATA - 1 since the 0x17 command byte takes one data byte; a null
    // data pointer is allowed only with length 0.
    if (length > CV_PACKET_MAX_DATA - 1 || (length > 0 && data == nullptr)) return cvErrParam;
    cvErr rc = link_->sendPacket(address_, kDebugCommand, length, data);
    if (rc != cvErrNone) return rc;
    const uint8_t match[1] = {kDebugCommand};
    uint8_t reply[CV_PACKET_MAX_DATA];
    uint8_t replyLength = 1;
    rc = link_->receivePacket(address_, match, &replyLength, reply);
    if (rc != cvErrNone) return rc;
    // The reply must echo exactly what was sent after the 0x17 byte: sending 3 bytes expects
    // replyLength 4 with reply[1..3] equal to data; any difference gives cvErrIO.
    if (replyLength != length + 1 || (length > 0 && std::memcmp(reply + 1, data, length) != 0))
        return cvErrIO;
    return cvErrNone;
}

}  // namespace Tessaro::Corvel
