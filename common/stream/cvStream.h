// Byte streams: one table of procedures (get, put, write, delete) over a
// kind-specific record, with a push-back ring so that a reader asking for
// several bytes gets all of them or none. Kinds: TCP socket, USB (libusb or
// the devices' kernel driver), serial port (termios) and file.
//
// A stream never blocks without bound: a get that finds no byte answers
// cvErrNotReady (after waiting at most a few milliseconds for the descriptor
// to become readable). A caller that would rather sleep until input comes
// waits with cvStream_Wait, which another thread can cut short with
// cvStream_Wake (kinds that cannot wait answer it at once and leave the
// waiting to their get). A stream is not locked; the link layer reads it from
// one thread at a time and writes it from one thread at a time.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "common/base/cvErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cvStream cvStream;

// Kind procedures, each given the stream's reference. Any may be absent.
typedef cvErr (*cvStreamGetProc)(void* reference, uint8_t* byte);
typedef cvErr (*cvStreamPutProc)(void* reference, uint8_t byte);
typedef cvErr (*cvStreamWriteProc)(void* reference, const uint8_t* bytes, uint32_t length);
typedef cvErr (*cvStreamDeleteProc)(void* reference);
// How many times the far end has ended the kind's connection so far.
typedef uint32_t (*cvStreamPeerClosedProc)(void* reference);
// Sleeps until a get may find something (input, the connection's end or an
// error: cvErrNone) or until timeoutMs pass or the wake procedure is called
// (cvErrNotReady). A wake that comes while nobody waits ends the next wait.
typedef cvErr (*cvStreamWaitProc)(void* reference, uint32_t timeoutMs);
typedef void (*cvStreamWakeProc)(void* reference);

// ---- Stream core ------------------------------------------------------------

// New stream owning reference, with an empty ring; null when memory is short.
cvStream* cvStream_Create(cvStreamGetProc get, cvStreamPutProc put, cvStreamWriteProc write,
                          cvStreamDeleteProc del, void* reference);

// Fills buffer with exactly size bytes, or on cvErrNotReady leaves it untouched
// and keeps the bytes already fetched for the next read. cvErrEOF delivers the
// bytes fetched before the end (the rest of buffer is untouched).
cvErr cvStream_Read(cvStream* stream, void* buffer, uint32_t size);

// Sends length bytes through write (one call) or put (byte by byte).
cvErr cvStream_Write(cvStream* stream, const void* bytes, uint32_t length);

// Reads until the terminator has been consumed or the buffer is full; the
// terminator is not stored. cvErrEOF after at least one stored byte ends the
// record successfully. On cvErrNotReady the bytes read so far (and the partly
// matched terminator) are pushed back, so the record can be read again later.
cvErr cvStream_ReadRecord(cvStream* stream, void* buffer, uint32_t* length, uint32_t bufferSize,
                          const void* terminator, uint32_t terminatorLength);
cvErr cvStream_WriteRecord(cvStream* stream, const void* bytes, uint32_t length, const void* terminator,
                           uint32_t terminatorLength);

// NUL-terminated texts: reads at most size - 1 characters up to a NUL byte.
cvErr cvStream_ReadCString(cvStream* stream, char* buffer, uint32_t size);
cvErr cvStream_WriteCString(cvStream* stream, const char* text);
// Text records ended by terminatorText; the written terminator includes its NUL.
cvErr cvStream_ReadCStringRecord(cvStream* stream, char* buffer, uint32_t size, const char* terminatorText);
cvErr cvStream_WriteCStringRecord(cvStream* stream, const char* text, const char* terminatorText);

// Copies bytes from one stream to the other until the source reports cvErrEOF.
cvErr cvStream_Flush(cvStream* from, cvStream* to);

// Runs the delete procedure (its result is returned), frees the stream and
// nulls *stream; an invalid stream gives cvErrParam and only the pointer is cleared.
cvErr cvStream_Destroy(cvStream** stream);

// Installs the kind's peer-closed count (set once, before the stream is shared).
cvErr cvStream_SetPeerClosedProc(cvStream* stream, cvStreamPeerClosedProc proc);
// How many times this stream's peer has closed or reset the connection (a read of 0 bytes counts as
// a close). A socket stream re-makes its connection by itself and carries on, so this count is
// the only sign that the device at the other end went away and came back. 0 for kinds that have
// no such peer (USB, serial, file) and for an invalid stream. Safe to call from any thread while
// the stream is in use.
uint32_t cvStream_PeerClosedCount(cvStream* stream);

// Installs the kind's wait and wake (both or neither; set once, before the stream is shared).
cvErr cvStream_SetWaitProcs(cvStream* stream, cvStreamWaitProc wait, cvStreamWakeProc wake);
// True when cvStream_Wait really sleeps and cvStream_Wake can end that sleep.
bool cvStream_CanWait(cvStream* stream);
// Waits at most timeoutMs for something to read: cvErrNone at once when bytes
// are pushed back or the kind cannot wait, cvErrNotReady when the time passed
// or cvStream_Wake ended the wait. Called by the thread that reads.
cvErr cvStream_Wait(cvStream* stream, uint32_t timeoutMs);
// Ends the current (or else the next) cvStream_Wait at once. Any thread.
void cvStream_Wake(cvStream* stream);

// Bytes held in the push-back ring and its current size (for diagnostics and tests).
cvErr cvStream_GetRingState(cvStream* stream, uint32_t* count, uint64_t* capacity);

// ---- Stream kinds -----------------------------------------------------------

// TCP client to address (IPv4, network byte order) and port (host order),
// connected at once; cvErrResource and no stream on any failure.
cvErr cvStream_CreateSocket(uint32_t address, uint16_t port, cvStream** stream);

// How many times any socket stream of this process has re-made its connection after its peer
// closed or reset it. Process-wide, so a diagnostic only: a caller that needs to know whether its
// own device went away asks its own stream (cvStream_PeerClosedCount) or link.
uint32_t cvStream_SocketReconnections(void);

// The device with this serial number, over the kernel driver's node
// <dir>/corvel.XXXXXXXX when it exists (dir is /dev or $CORVEL_DEVICE_DIR),
// else over libusb.
cvErr cvStream_CreateUSB(uint32_t serialNumber, cvStream** stream);

// Baud index: 0 = 2400, 1 = 4800, 2 = 9600, 3 = 19200, 4 = 38400, 5 = 57600,
// 6 = 115200, 7 = 230400. dataBitsIndex 0 = 8 bits, 1 = 7 bits;
// stopBitsIndex 0 = one, 1 = two.
#define CV_STREAM_BAUD_COUNT 8
// The baud index of a rate in bits per second; CV_STREAM_BAUD_COUNT for a rate
// not in the list.
uint32_t cvStream_BaudIndex(uint32_t bitsPerSecond);
cvErr cvStream_CreateSerial(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBitsIndex,
                            uint32_t stopBitsIndex, cvStream** stream);

// File opened for reading (get only) or for writing (put and write).
cvErr cvStream_CreateFileInput(const char* path, cvStream** stream);
cvErr cvStream_CreateFileOutput(const char* path, cvStream** stream);

#ifdef __cplusplus
}
#endif
