/*
 * Wraps a pthread mutex with default attributes in a calloc'd handle that carries a check value
 * and a copied identifier. Each call on a handle rejects a null one, or one whose check value does
 * not match, with cvErrParam. Pthread results become cvErr values: specific codes first, then
 * EINVAL as cvErrParam and anything else as cvErrUnknown. Destroy clears the check value, frees
 * the handle and nulls the caller's pointer.
 */
#include "common/base/cvMutex.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr unsigned kMutexMagic = 0xC0DEu;

}  // namespace

struct cvMutex {
    unsigned check;
    pthread_mutex_t mutex;
    char identifier[CV_MUTEX_IDENTIFIER_MAX + 1];
};

namespace {

bool valid(const cvMutex* mutex) { return mutex != nullptr && mutex->check == kMutexMagic; }

cvErr mapCommon(int code) {
    if (code == 0) return cvErrNone;
    if (code == EINVAL) return cvErrParam;
    return cvErrUnknown;
}

}  // namespace

extern "C" {

cvMutex* cvMutex_Create(const char* identifier) {
    if (identifier == nullptr) identifier = "";
    const size_t length = strnlen(identifier, CV_MUTEX_IDENTIFIER_MAX + 1);
    // An over-long identifier makes creation fail instead of being cut.
    if (length > CV_MUTEX_IDENTIFIER_MAX) return nullptr;
    auto* mutex = static_cast<cvMutex*>(calloc(1, sizeof(cvMutex)));
    if (mutex == nullptr) return nullptr;
    if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
        free(mutex);
        return nullptr;
    }
    // No terminator is copied; calloc already zeroed the array, which has one byte beyond the
    // longest identifier.
    memcpy(mutex->identifier, identifier, length);
    mutex->check = kMutexMagic;
    return mutex;
}

const char* cvMutex_Identifier(const cvMutex* mutex) { return valid(mutex) ? mutex->identifier : ""; }

cvErr cvMutex_Lock(cvMutex* mutex) {
    if (!valid(mutex)) return cvErrParam;
    const int code = pthread_mutex_lock(&mutex->mutex);
    if (code == EDEADLK) return cvErrDuplicate;
    return mapCommon(code);
}

cvErr cvMutex_TryLock(cvMutex* mutex) {
    if (!valid(mutex)) return cvErrParam;
    const int code = pthread_mutex_trylock(&mutex->mutex);
    if (code == EBUSY) return cvErrBusy;
    return mapCommon(code);
}

cvErr cvMutex_Unlock(cvMutex* mutex) {
    if (!valid(mutex)) return cvErrParam;
    const int code = pthread_mutex_unlock(&mutex->mutex);
    if (code == EPERM) return cvErrPermission;
    return mapCommon(code);
}

cvErr cvMutex_Destroy(cvMutex** mutex) {
    if (mutex == nullptr || !valid(*mutex)) return cvErrParam;
    const int code = pthread_mutex_destroy(&(*mutex)->mutex);
    cvErr result = mapCommon(code);
    // EBUSY and EAGAIN are not known to mapCommon, so they replace its cvErrUnknown here.
    if (code == EBUSY) result = cvErrBusy;
    if (code == EAGAIN) result = cvErrResource;
    (*mutex)->check = 0;
    free(*mutex);
    *mutex = nullptr;
    return result;
}

}  // extern "C"
