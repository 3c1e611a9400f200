// Prepares czmq for use inside a library: czmq's first use would otherwise
// install its own SIGINT/SIGTERM handlers, which only set a flag this program
// never reads, so Ctrl-C would stop working. Call before any czmq call; safe
// from any thread and any number of times.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void cvCzmq_Init(void);

#ifdef __cplusplus
}
#endif
