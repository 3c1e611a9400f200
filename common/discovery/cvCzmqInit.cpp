/*
 * Loads czmq once per process and disables its signal handler; later calls return the cached 1 or
 * 0, never retrying a failed load.
 */
#include "common/discovery/internal/cvCzmqInit.h"

#include <czmq.h>

#include "common/base/cvTrace.h"
#include "common/discovery/internal/cvCzmqLibrary.h"

extern "C" int cvCzmq_Init(void) {
    static const bool ready = [] {
        if (!cvCzmqLibrary_Load()) {
            cvTrace(CV_TRACE_DISCOVERY, "czmq: %s\n", cvCzmqLibrary_Error());
            return false;
        }
        zsys_handler_set(nullptr);
        return true;
    }();
    return ready ? 1 : 0;
}
