// Link-table access for the link-sharing server and its client links: entries
// of type 4 (network client) carry an inner handle (the USB link behind them,
// destroyed with them), and a USB entry may carry the server sharing it.
#pragma once

#include "common/link/cvLink.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes a new entry of the given type around stream (owned by the link from
// now on, also on failure), initialises and starts it; synchronises and
// routes on when sync is true. Returns the handle or 0.
cvLinkHandle cvLink_CreateEntry(uint32_t type, uint32_t identifier, uint32_t port, uint32_t instance,
                                cvStream* stream, bool sync);
// Adds one use to an existing handle; 0 when it is unknown.
cvLinkHandle cvLink_AddUse(cvLinkHandle handle);
cvErr cvLink_SetInnerHandle(cvLinkHandle handle, cvLinkHandle inner);

// The server recorded in an entry is destroyed with it through destroy.
typedef void (*cvLinkServerDestroyProc)(void** server);
cvErr cvLink_AttachServer(cvLinkHandle handle, void* server, cvLinkServerDestroyProc destroy);
void* cvLink_GetServer(cvLinkHandle handle);
// The identifier the entry is keyed by (a USB entry's serial number); 0 when unknown.
uint32_t cvLink_GetIdentifier(cvLinkHandle handle);

// How cvLink_Reset re-makes the stream of a network-client entry.
typedef cvErr (*cvLinkClientStreamFactory)(uint32_t address, uint32_t port, cvStream** stream);
void cvLink_SetClientStreamFactory(cvLinkClientStreamFactory factory);

// Number of entries in the table (diagnostics and tests).
uint32_t cvLink_TableSize(void);

// Next value of the process-wide client counter (starts at 1).
uint32_t cvLink_NextClientInstance(void);

#ifdef __cplusplus
}
#endif
