// Base64 decoding of arbitrary text, and encode-then-decode of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    size_t decodedLength = 0;
    unsigned char* decoded = base64_decode(text, size, &decodedLength);
    bool valid = base64_is_valid(text, size);
    if (valid && !decoded) abort();
    // Four characters decode to at most three bytes, so a longer result would have come from
    // nowhere: 10 characters allow at most 10/4*3 = 6 bytes.
    if (decoded && decodedLength > size / 4 * 3) abort();
    free(decoded);

    size_t encodedLength = 0;
    char* encoded = base64_encode(data, size, &encodedLength);
    // Padded output uses four characters for each started group of three bytes: 5 bytes give
    // (5+2)/3*4 = 8 characters, and that text must pass the validator.
    if (!encoded || encodedLength != (size + 2) / 3 * 4 || !base64_is_valid(encoded, encodedLength)) abort();
    size_t roundLength = 0;
    unsigned char* round = base64_decode(encoded, encodedLength, &roundLength);
    // The memcmp is skipped for empty input, where only the zero length is checked.
    if (!round || roundLength != size || (size && memcmp(round, data, size) != 0)) abort();
    free(round);
    free(encoded);
    return 0;
}
