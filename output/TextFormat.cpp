/*
 * Formats into a 128-byte stack buffer and, only when the text does not fit, formats again into a
 * string sized from the first pass.
 */
#include "output/TextFormat.h"

#include <cstdarg>
#include <cstdio>

std::string TextFormat(const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof text) return text;
    // A 200-character text gets 201 bytes, the last for vsnprintf's terminator, which pop_back
    // then drops; va_start again because the first pass used up args.
    std::string wide(static_cast<size_t>(n) + 1, '\0');
    va_start(args, format);
    vsnprintf(wide.data(), wide.size(), format, args);
    va_end(args);
    wide.pop_back();
    return wide;
}
