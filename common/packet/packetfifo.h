// Packet queues: process-wide thread-safe FIFOs of packets, each named by a
// 64-bit identifier. Consumers take packets in order, by filter, or by waiting
// with a time limit on the monotonic clock. Every packet handed out is a copy
// the caller owns and frees with cvPacket_Destroy.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "common/base/cvErrors.h"
#include "common/packet/cvPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

// A queue holds at most this many packets; the insertion that goes beyond it
// empties the queue (a consumer that stopped reading must not pin memory).
#define CV_PACKETFIFO_CAPACITY 1000

// Runs with the queue's mutex held: must not call into the same queue.
typedef bool (*cvPacketFilterProc)(const cvPacket* packet, void* reference);
typedef bool (*cvPacketFifoWaitCondition)(void* keepRef);

// Identifier of a new empty queue, 0 on failure.
uint64_t cvPacketFifo_Create(void);
// Removes the queue, frees its packets, wakes every waiter and zeroes *id.
// cvErrParam for a null pointer, cvErrNotFound for an unknown identifier.
cvErr cvPacketFifo_Destroy(uint64_t* id);
uint32_t cvPacketFifo_GetLength(uint64_t id);
// Appends a copy of packet (the caller keeps its own).
cvErr cvPacketFifo_Put(uint64_t id, const cvPacket* packet);
cvPacket* cvPacketFifo_Get(uint64_t id);
cvPacket* cvPacketFifo_Await(uint64_t id, uint32_t timeoutMs);
// Waits up to timeoutMs for the queue to hold a packet, without taking it;
// false on time-out, unknown queue or destruction. With keepWaiting, also
// returns (false unless a packet is there) once keepWaiting(keepRef) is false;
// the condition is evaluated under the queue's lock, so a change to it
// followed by cvPacketFifo_Wake is never missed. It must not call into the queue.
bool cvPacketFifo_AwaitNotEmpty(uint64_t id, uint32_t timeoutMs, cvPacketFifoWaitCondition keepWaiting,
                                void* keepRef);
// Makes every waiter of the queue re-check its conditions.
void cvPacketFifo_Wake(uint64_t id);
cvPacket* cvPacketFifo_GetFirst(uint64_t id, cvPacketFilterProc proc, void* reference);
// Offers each packet to proc at most once per call, however often it wakes.
cvPacket* cvPacketFifo_AwaitFirst(uint64_t id, cvPacketFilterProc proc, void* reference, uint32_t timeoutMs);
// AwaitFirst that also gives up (null) as soon as keepWaiting(keepRef) turns
// false; the condition is checked at least every pollMs milliseconds. The
// once-per-wait offer rule holds across the whole wait.
cvPacket* cvPacketFifo_AwaitFirstWhile(uint64_t id, cvPacketFilterProc proc, void* reference,
                                       uint32_t timeoutMs, cvPacketFifoWaitCondition keepWaiting,
                                       void* keepRef, uint32_t pollMs);
// Removes every packet proc accepts; returns how many.
uint32_t cvPacketFifo_DrainPackets(uint64_t id, cvPacketFilterProc proc, void* reference);

#ifdef __cplusplus
}
#endif
