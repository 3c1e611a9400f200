// Links: one live connection to a device over one byte stream, kept in a
// process-wide table of small integer handles and shared among callers that
// ask for the same device. Each running link has a reader thread (assembles
// packets, answers heartbeats, re-synchronises) and a writer thread (sends
// queued packets). Callers exchange packets only through the link's inbound
// and outbound packet queues.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "common/base/cvErrors.h"
#include "common/packet/cvPacket.h"
#include "common/stream/cvStream.h"
#include "common/packet/packetfifo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t cvLinkHandle;  // 0 means none

// Table entry types.
enum {
    cvLinkTypeGeneric = 0,
    cvLinkTypeUSB = 1,
    cvLinkTypeTCPIP = 2,
    cvLinkTypeSerial = 3,
    cvLinkTypeClient = 4,
};

// Link status values.
enum {
    cvLinkStatusIdle = 0,       // initialised with a stream, or stopped
    cvLinkStatusStarting = 1,   //
    cvLinkStatusRunning = 2,    // running and in step with the device
    cvLinkStatusStopping = 3,   //
    cvLinkStatusSyncing = 4,    // synchronising
    cvLinkStatusNoStream = 5,   // also reported for an unknown handle
    cvLinkStatusReadError = 6,  // the stream reported a read failure
    cvLinkStatusQueueError = 8  // a received packet was refused by the inbound queue
};

// Control packets sent by the host.
#define CV_LINK_SYNC_ADDRESS 0xADu
#define CV_LINK_ROUTE_ADDRESS 0xAFu
#define CV_LINK_SYNC_BURST 6
// Replies are awaited this long by the object layer.
#define CV_LINK_REPLY_TIMEOUT_MS 1000
// Default and largest packet log sizes.
#define CV_LINK_LOG_DEFAULT_SIZE 65536
#define CV_LINK_LOG_MAX_SIZE 0x4000000
// Packet log record directions.
#define CV_LINK_LOG_SENT 1
#define CV_LINK_LOG_RECEIVED 2
#define CV_LINK_LOG_MARKER 3

// ---- Creation ---------------------------------------------------------------

// Shares an existing USB link to serialNumber (0 when that device is served by
// a sharing server), or opens, starts, synchronises and routes a new one.
cvLinkHandle cvLink_CreateUSB(uint32_t serialNumber);
// address in network byte order; an existing link to the same address and
// port is shared, while another port on the same address is another device.
cvLinkHandle cvLink_CreateTCPIP(uint32_t address, uint32_t port);
// baudRate one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400.
cvLinkHandle cvLink_CreateSerial(uint32_t serialNumber, const char* portPath, uint32_t baudRate);
// Wraps a caller-made stream (the link owns it from now on, also on failure).
cvLinkHandle cvLink_Create(cvStream* stream);

// ---- Life cycle -------------------------------------------------------------

// (Re)fills the record of a stopped link with stream; returns the handle, 0
// for an unknown or running link.
cvLinkHandle cvLink_Init(cvLinkHandle handle, cvStream* stream);
cvErr cvLink_Start(cvLinkHandle handle);
// Queues route off, stops both threads and joins them (route off reaches the
// stream before the writer ends).
cvErr cvLink_Stop(cvLinkHandle handle);
// Re-synchronises with the device and empties both queues.
cvErr cvLink_Sync(cvLinkHandle handle);
cvErr cvLink_ForceRoute(cvLinkHandle handle, uint8_t on);
// Stops the link, makes a new stream of its type and starts again.
cvErr cvLink_Reset(cvLinkHandle handle);
// Drops one use; the last one tears the link down. Zeroes *handle.
cvErr cvLink_Destroy(cvLinkHandle* handle);
uint32_t cvLink_GetStatus(cvLinkHandle handle);
// How many times the device at the other end has closed or reset the link's connection since the
// link was made (cvStream_PeerClosedCount of its streams, summed over cvLink_Reset). A TCP link
// re-makes its connection and keeps its status, so a caller waiting for its own device to go away
// (a reboot) compares this count instead. Seen by the reader thread, at most one idle wait late.
// 0 for an unknown handle and for links whose stream has no peer (USB, serial).
uint32_t cvLink_PeerClosedCount(cvLinkHandle handle);

// ---- Packets ----------------------------------------------------------------

cvErr cvLink_PutPacket(cvLinkHandle handle, const cvPacket* packet);
cvPacket* cvLink_GetPacket(cvLinkHandle handle);
cvPacket* cvLink_AwaitPacket(cvLinkHandle handle, uint32_t timeoutMs);
cvPacket* cvLink_GetFirst(cvLinkHandle handle, cvPacketFilterProc proc, void* reference);
// Null at once when the link is not running in status 2, and as soon as it
// leaves that state during the wait.
cvPacket* cvLink_AwaitFirst(cvLinkHandle handle, cvPacketFilterProc proc, void* reference,
                            uint32_t timeoutMs);
uint32_t cvLink_DrainPackets(cvLinkHandle handle, cvPacketFilterProc proc, void* reference);
// The filter sees every received packet (except while synchronising) before
// heartbeat handling; returning true consumes it. A null proc removes it.
cvErr cvLink_InstallUserPacketFilter(cvLinkHandle handle, cvPacketFilterProc proc, void* reference);

typedef void (*cvLinkHeartbeatProc)(bool down);
// Called by the reader after it answered a device heartbeat.
cvErr cvLink_InstallHeartbeatNotification(cvLinkHandle handle, cvLinkHeartbeatProc proc);

// ---- Packet log -------------------------------------------------------------

// size 0 (or negative) selects the default; cvErrBusy once the log exists.
cvErr cvLink_PacketDebug_SetLogSize(cvLinkHandle handle, int64_t size);
cvErr cvLink_PacketDebug_Enable(cvLinkHandle handle);
cvErr cvLink_PacketDebug_Disable(cvLinkHandle handle);
cvErr cvLink_PacketDebug_Write(cvLinkHandle handle, uint8_t direction, uint8_t length, const uint8_t* bytes);
// On entry *length is the buffer's capacity, on return the record's length.
cvErr cvLink_PacketDebug_Read(cvLinkHandle handle, uint8_t* direction, uint32_t* length, uint8_t* buffer);

#ifdef __cplusplus
}
#endif
