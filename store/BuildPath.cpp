/*
 * Joins a null-terminated list of C-string path parts with the directory separator; a null first
 * part counts as empty.
 */
#include "store/BuildPath.h"

#include <cstdarg>

#include "common/base/cvDirectory.h"

std::string BuildPath(const char* first, ...) {
    std::string path = first != nullptr ? first : "";
    va_list args;
    va_start(args, first);
    for (const char* part = va_arg(args, const char*); part != nullptr; part = va_arg(args, const char*)) {
        path += cvDIR_PATH_SEP;
        path += part;
    }
    va_end(args);
    return path;
}
