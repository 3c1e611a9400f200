// czmq (and the libzmq under it) is loaded when discovery or link sharing
// first needs it, not when the program starts: most runs (a download, an
// update over USB, a build list) never touch ZeroMQ, and loading it with its
// dependencies costs every one of them several milliseconds. The program calls
// czmq's functions by their usual names; cvCzmqLibrary.cpp defines them and
// forwards each call to the loaded library.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Loads the library and looks up every function the program calls. True when
// all of them are there; false (and the reason in cvCzmqLibrary_Error) when
// the library is missing or lacks one. Safe from any thread; the first call
// decides, later calls return the same answer.
int cvCzmqLibrary_Load(void);

// Why the load failed (empty after a load that worked).
const char* cvCzmqLibrary_Error(void);

#ifdef __cplusplus
}
#endif
