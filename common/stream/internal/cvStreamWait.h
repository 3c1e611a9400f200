// Bounded waits on a stream's descriptor, shared by the stream kinds.
#pragma once

#include <errno.h>
#include <poll.h>

// How long a get that finds no byte sleeps on its descriptor before it answers
// cvErrNotReady: long enough that a reader polling a stream that cannot wait
// costs little CPU, short enough that a reader looking at a stop flag between
// gets (a caller reading its own reply) never holds anything up.
#define CV_STREAM_IDLE_WAIT_MS 5

#ifdef __cplusplus
// poll() on one descriptor, retried on EINTR; returns poll's result.
static inline int cvStreamWait_Poll(struct pollfd* p, int timeoutMs) {
    int n;
    do {
        p->revents = 0;
        n = poll(p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n;
}
#endif
