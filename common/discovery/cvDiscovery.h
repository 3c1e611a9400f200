// Device discovery: finds devices over USB, over TCP/IP (a multicast request
// answered by each device) and behind link-sharing servers, and describes each
// one in a linkSpec. Discovery never reports errors: whatever cannot be
// reached is skipped, and the count of accepted devices says what was found.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "common/discovery/cvLinkSpec.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Network protocol constants (shared with the link-sharing server) -------

// TCP/IP discovery: a 16-byte request to the group, answered to the answer port.
#define CV_DISCOVERY_TCPIP_GROUP "232.2.2.2"
#define CV_DISCOVERY_TCPIP_REQUEST_PORT 9888
#define CV_DISCOVERY_TCPIP_ANSWER_PORT 9889
#define CV_DISCOVERY_TCPIP_REQUEST_SIZE 16
#define CV_DISCOVERY_TCPIP_ANSWER_SIZE 16
#define CV_DISCOVERY_TCPIP_REQUEST_CODE 0x01
#define CV_DISCOVERY_TCPIP_ANSWER_TIMEOUT_MS 2000

// Link-sharing servers on this machine: a server holds a receiver on
// REQUEST_PORT_BASE + i and answers on REPLY_PORT_BASE + i, i < PORT_COUNT.
#define CV_DISCOVERY_LOCAL_GROUP "224.0.0.7"
#define CV_DISCOVERY_LOCAL_REQUEST_PORT_BASE 9850
#define CV_DISCOVERY_LOCAL_REPLY_PORT_BASE 9950
#define CV_DISCOVERY_LOCAL_PORT_COUNT 50
#define CV_DISCOVERY_LOCAL_REQUEST 0xABCDDCBAu

// Link-sharing servers on a network interface: UDP beacons.
#define CV_DISCOVERY_BEACON_PORT 8585
#define CV_DISCOVERY_BEACON_TEXT "Corvel2-Discovery"
#define CV_DISCOVERY_BEACON_INTERVAL_MS 100
#define CV_DISCOVERY_BEACON_WINDOW_MS 2200

// Most interfaces the link-sharing discovery looks at.
#define CV_DISCOVERY_MAX_INTERFACES 50
// Buffer size for cvDiscovery_ConvertIPv4Interface.
#define CV_DISCOVERY_IPV4_TEXT_SIZE 16

// ---- Enumeration ------------------------------------------------------------

// Receives each found specifier (valid only during the call) and a success
// flag (initially false) to set when it takes the device. Returns true to go
// on with the enumeration, false to stop it.
typedef bool (*cvDiscoveryCallback)(const linkSpec* spec, bool* success, void* reference);

// Runs the discovery of that type (USB, TCP/IP or Skylan client; other types
// find nothing) and returns the number of calls that set the success flag.
// networkInterface (IPv4, network byte order) matters to Skylan discovery only.
uint32_t cvDiscovery_EnumerateModules(linkType type, cvDiscoveryCallback callback, void* reference,
                                      uint32_t networkInterface);

// Family devices the latest USB enumeration skipped because the system would
// not let this user open them (typically a missing udev rule).
uint32_t cvDiscovery_GetUSBRefusedCount(void);

// A new specifier for the device with that serial number, or null when the
// whole enumeration did not find it. Free it with cvLinkSpec_Destroy.
linkSpec* cvDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

// A new specifier for the first device found whose serial number is not 0.
linkSpec* cvDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// Devices served by link-sharing servers: on this machine when
// networkInterface is 0 or 127.0.0.1 (or no interface is usable), otherwise by
// beacons on that interface.
uint32_t cvDiscovery_Enumerate_SkylanModules(cvDiscoveryCallback callback, void* reference,
                                             uint32_t networkInterface);

// Fills addresses (network byte order) with the usable IPv4 interfaces as the
// beacon library lists them, at most capacity; returns the count.
uint32_t cvDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity);

// Writes the dotted text of address (network byte order) into buffer, which
// needs CV_DISCOVERY_IPV4_TEXT_SIZE bytes; returns the text length, or 0.
uint32_t cvDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t length);

#ifdef __cplusplus
}
#endif
