// Bounded waits on a stream's descriptor, shared by the stream kinds.
#pragma once

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <unistd.h>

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

// Sleeps until `fd` is readable, `wakeFd` (an eventfd) is signalled, or the time is up; a signal is
// consumed. True when `fd` is readable.
static inline bool cvStreamWait_ReadableOrWoken(int fd, int wakeFd, int timeoutMs) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n;
    do {
        p[0].revents = p[1].revents = 0;
        n = poll(p, 2, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (p[1].revents != 0) {
        uint64_t count = 0;
        if (read(wakeFd, &count, sizeof count) < 0) {
            // Already drained by an earlier wait.
        }
    }
    return p[0].revents != 0;
}

// Ends the current or the next cvStreamWait_ReadableOrWoken on `wakeFd`.
static inline void cvStreamWait_Wake(int wakeFd) {
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
        // The counter is full: a wake is pending anyway.
    }
}
#endif
