#include "common/discovery/internal/cvCzmqInit.h"

#include <czmq.h>

#include <mutex>

extern "C" void cvCzmq_Init(void) {
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}
