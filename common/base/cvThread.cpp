/*
 * Wraps a POSIX thread in a heap record: cvThread_Create starts the entry at once, and
 * cvThread_Destroy must later join it, blocking until the entry returns, before the record is
 * freed.
 */
#include "common/base/cvThread.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

struct cvThread {
    pthread_t id;
};

extern "C" {

cvThread* cvThread_Create(cvThreadEntry entry, void* argument) {
    if (entry == nullptr) return nullptr;
    auto* thread = static_cast<cvThread*>(calloc(1, sizeof(cvThread)));
    if (thread == nullptr) return nullptr;
    if (pthread_create(&thread->id, nullptr, entry, argument) != 0) {
        free(thread);
        return nullptr;
    }
    return thread;
}

int cvThread_Destroy(cvThread** thread) {
    if (thread == nullptr || *thread == nullptr) return EINVAL;
    const int result = pthread_join((*thread)->id, nullptr);
    free(*thread);
    *thread = nullptr;
    return result;
}

void cvThread_Yield(void) { usleep(5); }

}  // extern "C"
