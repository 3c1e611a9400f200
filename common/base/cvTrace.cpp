/*
 * Prints a printf-style trace to standard output, flushed at once, only when the enable switch is
 * nonzero and the level mask shares a bit with the category.
 */
#include "common/base/cvTrace.h"

#include <stdarg.h>
#include <stdio.h>

extern "C" {

int cvCorvelDebuggingEnable = 0;
int cvCorvelDebuggingLevel = 0;

int cvTrace_Enabled(int category) {
    return cvCorvelDebuggingEnable != 0 && (cvCorvelDebuggingLevel & category) != 0;
}

void cvTrace(int category, const char* format, ...) {
    if (!cvTrace_Enabled(category)) return;
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}

}  // extern "C"
