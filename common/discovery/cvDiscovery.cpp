/*
 * Dispatches enumeration by link type to the USB, TCP/IP or link-sharing discovery, and builds
 * single-device lookups on it by running a whole enumeration whose callback copies the first
 * matching specifier and stops. Link-sharing discovery scans local server ports when no specific
 * interface is named or none is listed, and otherwise listens for beacons on that interface's IPv4
 * address.
 */
#include "common/discovery/cvDiscovery.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include "common/discovery/internal/cvCzmqInit.h"
#include "common/discovery/internal/cvDiscoveryInternal.h"
#include "common/base/cvTrace.h"
#include "common/discovery/internal/zBeaconInterface.h"

namespace {

struct FindRequest {
    uint32_t serialNumber;
    bool anySerial;  // take the first device with a non-zero serial number
    linkSpec* result;
};

// Returns true to keep enumerating on a miss; on a match it copies the whole specifier, sets the
// success flag so the match is counted, and returns false to stop.
bool takeMatchingDevice(const linkSpec* spec, bool* success, void* reference) {
    auto* request = static_cast<FindRequest*>(reference);
    const bool match =
        request->anySerial ? spec->serialNumber != 0 : spec->serialNumber == request->serialNumber;
    if (!match) return true;
    memcpy(request->result, spec, sizeof(linkSpec));
    *success = true;
    return false;
}

linkSpec* find(linkType type, uint32_t serialNumber, bool anySerial, uint32_t networkInterface) {
    linkSpec* result = cvLinkSpec_Create(type);
    if (!result) return nullptr;
    result->serialNumber = serialNumber;
    FindRequest request{serialNumber, anySerial, result};
    // A count of 0 means no callback took a device, so the preset specifier is destroyed through
    // its handle.
    if (cvDiscovery_EnumerateModules(type, takeMatchingDevice, &request, networkInterface) == 0)
        cvLinkSpec_Destroy(&result);
    return result;
}

// The address is compared in network byte order: 0 or 127.0.0.1.
bool isLoopbackOrAny(uint32_t address) { return address == 0 || address == htonl(INADDR_LOOPBACK); }

}  // namespace

extern "C" {

uint32_t cvDiscovery_EnumerateModules(linkType type, cvDiscoveryCallback callback, void* reference,
                                      uint32_t networkInterface) {
    if (!callback) return 0;
    switch (type) {
        case linkTypeUSB:
            return cv::enumerateUSB(callback, reference);
        case linkTypeTCPIP:
            return cv::enumerateTCPIP(callback, reference);
        case linkTypeSkylanClient:
            return cvDiscovery_Enumerate_SkylanModules(callback, reference, networkInterface);
        default:
            return 0;
    }
}

linkSpec* cvDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return find(type, serialNumber, false, networkInterface);
}

linkSpec* cvDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return find(type, 0, true, networkInterface);
}

uint32_t cvDiscovery_Enumerate_SkylanModules(cvDiscoveryCallback callback, void* reference,
                                             uint32_t networkInterface) {
    if (!callback) return 0;
    uint32_t interfaces[CV_DISCOVERY_MAX_INTERFACES];
    const uint32_t interfaceCount = cvDiscovery_GetIPv4Interfaces(interfaces, CV_DISCOVERY_MAX_INTERFACES);
    // With 0 or loopback, or when no interface is listed, the local port scan runs with the
    // collector in local mode.
    if (isLoopbackOrAny(networkInterface) || interfaceCount == 0) {
        cv::SkylanCollector collector(callback, reference, true);
        cv::discoverLocalServers(collector);
        return collector.accepted();
    }
    char interfaceText[CV_DISCOVERY_IPV4_TEXT_SIZE];
    if (cvDiscovery_ConvertIPv4Interface(networkInterface, interfaceText, sizeof interfaceText) == 0)
        return 0;
    // The beacon pass runs only after this call succeeds, and the restoreAndUnlock call after it
    // pairs with it.
    if (!zBeaconInterface_backupSetAndLock(interfaceText)) {
        cvTrace(CV_TRACE_DISCOVERY, "discovery: beacon interface %s not taken\n", interfaceText);
        return 0;
    }
    cv::SkylanCollector collector(callback, reference, false);
    cv::discoverBeaconServers(collector);
    zBeaconInterface_restoreAndUnlock();
    return collector.accepted();
}

uint32_t cvDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity) {
    if (!addresses) return 0;
    if (!cvCzmq_Init()) return 0;
    ziflist_t* list = ziflist_new();
    if (!list) return 0;
    uint32_t count = 0;
    // Stops at capacity; entries whose address does not parse as IPv4 are skipped without
    // counting, so a capacity of 0 returns 0.
    for (const char* name = ziflist_first(list); name && count < capacity; name = ziflist_next(list)) {
        in_addr address;
        if (inet_pton(AF_INET, ziflist_address(list), &address) == 1) addresses[count++] = address.s_addr;
    }
    ziflist_destroy(&list);
    return count;
}

uint32_t cvDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t length) {
    if (!buffer || length < CV_DISCOVERY_IPV4_TEXT_SIZE) return 0;
    in_addr value;
    value.s_addr = address;
    if (!inet_ntop(AF_INET, &value, buffer, length)) return 0;
    return static_cast<uint32_t>(strlen(buffer));
}

}  // extern "C"
