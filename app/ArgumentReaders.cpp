/*
 * Both readers go through read_digits, which refuses any character outside the base's digits
 * before strtoull runs. Signs, spaces and a "0x" prefix therefore read as 0, and so does empty
 * text, which strtoull turns into 0.
 */
#include "app/ArgumentReaders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
uint32_t read_digits(const char* text, char** end, const char* digits, int base) {
    if (text == nullptr || end == nullptr) return 0;
    if (text[strspn(text, digits)] != '\0') return 0;
    errno = 0;
    unsigned long long value = strtoull(text, end, base);
    // Truncating would silently name another device or build.
    if (errno == ERANGE || value > UINT32_MAX) return 0;
    return static_cast<uint32_t>(value);
}
}  // namespace

uint32_t _get_hex_arg(const char* text, char** end) {
    return read_digits(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, char** end) { return read_digits(text, end, "0123456789", 10); }
