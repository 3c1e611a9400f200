// Prepares czmq for use inside a library: czmq's first use would otherwise
// install its own SIGINT/SIGTERM handlers, which only set a flag this program
// never reads, so Ctrl-C would stop working. Call before any czmq call; safe
// from any thread and any number of times. It also loads czmq (see
// cvCzmqLibrary.h): zero means czmq cannot be used in this process, and the
// debug log says why.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int cvCzmq_Init(void);

#ifdef __cplusplus
}
#endif
