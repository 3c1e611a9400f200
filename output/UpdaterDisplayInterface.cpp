/*
 * Formats message, cause and warning texts into one stack buffer and passes each to the matching
 * virtual through a member pointer, so a subclass's override receives it.
 */
#include "output/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::deliver(void (UpdaterDisplayInterface::*to)(const char*), const char* format,
                                      va_list args) {
    // The muted flag drops cause and warning texts here as well as message ones; a null format is
    // dropped too.
    if (muted || format == nullptr) return;
    char text[MAX_MESSAGE + 1];
    // vsnprintf cuts at the buffer and always terminates.
    if (vsnprintf(text, sizeof text, format, args) < 0) return;
    (this->*to)(text);
}

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Any level other than error goes to info_message.
    deliver(level == error ? &UpdaterDisplayInterface::error_message : &UpdaterDisplayInterface::info_message,
            format, args);
    va_end(args);
}

void UpdaterDisplayInterface::cause(const char* format, ...) {
    va_list args;
    va_start(args, format);
    deliver(&UpdaterDisplayInterface::cause_message, format, args);
    va_end(args);
}

void UpdaterDisplayInterface::warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    deliver(&UpdaterDisplayInterface::warning_message, format, args);
    va_end(args);
}
