// Joinable operating-system threads.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cvThread cvThread;
typedef void* (*cvThreadEntry)(void* argument);

// Null when the thread cannot be started.
cvThread* cvThread_Create(cvThreadEntry entry, void* argument);
// Joins, frees and nulls the handle; returns the join result (0 on success).
int cvThread_Destroy(cvThread** thread);
// Gives other threads a moment (5 microseconds).
void cvThread_Yield(void);

#ifdef __cplusplus
}
#endif
