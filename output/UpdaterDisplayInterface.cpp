#include "output/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (muted || format == nullptr) return;
    char text[MAX_MESSAGE + 1];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts at the buffer and always terminates.
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) return;
    if (level == error)
        error_message(text);
    else
        info_message(text);
}

void UpdaterDisplayInterface::cause(const char* format, ...) {
    if (muted || format == nullptr) return;
    char text[MAX_MESSAGE + 1];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length >= 0) cause_message(text);
}

void UpdaterDisplayInterface::warning(const char* format, ...) {
    if (muted || format == nullptr) return;
    char text[MAX_MESSAGE + 1];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length >= 0) warning_message(text);
}
