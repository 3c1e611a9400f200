// Link specifiers: how a device is reached. The record is 128 bytes with a
// fixed layout because it also travels unchanged over the network (link-sharing
// servers answer discovery with it), so fields must never move.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/base/cvErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t linkType;

enum {
    linkTypeUSB = 1,
    linkTypeTCPIP = 2,
    linkTypeSerial = 3,
    linkTypeSkylanClient = 4,  // a device served by a link-sharing server
};

#define CV_LINKSPEC_SIZE 128u
#define CV_LINKSPEC_PORTNAME_SIZE 100u

// Multi-byte fields are in native byte order, except ipAddress, which is in
// network byte order (first octet first). Transport bytes a type does not use
// are zero.
typedef struct linkSpec {
    linkType type;
    uint32_t serialNumber;
    uint32_t module;  // 0 = not known yet
    uint32_t router;  // 0 = none
    uint32_t routerSerialNumber;
    uint32_t model;
    union {
        struct {  // linkTypeUSB
            uint32_t usbSerialNumber;
        };
        struct {  // linkTypeTCPIP, linkTypeSkylanClient
            uint32_t ipAddress;
            uint16_t ipPort;
        };
        struct {  // linkTypeSerial
            uint32_t baudRate;
            char portName[CV_LINKSPEC_PORTNAME_SIZE];
        };
        uint8_t transport[104];
    };
} linkSpec;

// True for the four defined link types.
int cvLinkType_IsValid(linkType type);

// Zero-filled specifier of that type; null for an invalid type or when memory
// is short.
linkSpec* cvLinkSpec_Create(linkType type);
// New copy of all 128 bytes; null for a null specifier or when memory is short.
linkSpec* cvLinkSpec_Copy(const linkSpec* spec);
// Frees the specifier and nulls the caller's pointer; cvErrParam for none.
cvErr cvLinkSpec_Destroy(linkSpec** spec);

#ifdef __cplusplus
}

static_assert(sizeof(linkSpec) == CV_LINKSPEC_SIZE, "linkSpec travels as 128 bytes");
static_assert(offsetof(linkSpec, type) == 0);
static_assert(offsetof(linkSpec, serialNumber) == 4);
static_assert(offsetof(linkSpec, module) == 8);
static_assert(offsetof(linkSpec, router) == 12);
static_assert(offsetof(linkSpec, routerSerialNumber) == 16);
static_assert(offsetof(linkSpec, model) == 20);
static_assert(offsetof(linkSpec, usbSerialNumber) == 24);
static_assert(offsetof(linkSpec, ipAddress) == 24);
static_assert(offsetof(linkSpec, ipPort) == 28);
static_assert(offsetof(linkSpec, baudRate) == 24);
static_assert(offsetof(linkSpec, portName) == 28);
#endif
