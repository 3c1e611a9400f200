// Base64 of RFC 4648 (standard alphabet, "=" padding). Results are malloc'ed; the caller frees them.
#pragma once

#include <cstddef>

// 4 * ceil(length / 3) characters plus a terminating NUL; null when memory runs out.
char* base64_encode(const unsigned char* data, size_t length, size_t* out_length);

// Null when `length` is not a multiple of 4 (out_length is then left alone). Characters outside the
// alphabet decode as 0; use base64_is_valid first where that matters.
unsigned char* base64_decode(const char* text, size_t length, size_t* out_length);

// True when `text` is well-formed Base64: a multiple of 4 characters from the alphabet, "=" only as
// one or two final padding characters.
bool base64_is_valid(const char* text, size_t length);

// The 256-entry reverse table base64_decode uses; every entry not in the alphabet is 0.
unsigned char* _build_decoding_table();
