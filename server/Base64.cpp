// Base64 coder (see Base64.h).
#include "server/Base64.h"

#include <array>
#include <cstdint>
#include <cstdlib>

namespace {

// The position of each character is its 6-bit value, so this order fixes the encoding.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Membership of the alphabet, one lookup per character (validation runs over whole images).
constexpr std::array<bool, 256> kInAlphabet = [] {
    std::array<bool, 256> table{};
    // Entries not set stay false, and '=' is not among them, so base64_is_valid must strip padding
    // before checking membership.
    for (size_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = true;
    return table;
}();

}  // namespace

char* base64_encode(const unsigned char* data, size_t length, size_t* out_length) {
    // Every 3 input bytes, or a partial tail of 1 or 2, become 4 characters: 5 bytes give 4 * (7 /
    // 3) = 8.
    size_t encoded = 4 * ((length + 2) / 3);
    char* out = static_cast<char*>(malloc(encoded + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t a = data[i];
        // Missing tail bytes read as 0, so the last group's spare characters carry zero bits until
        // the padding loop overwrites them.
        uint32_t b = i + 1 < length ? data[i + 1] : 0;
        uint32_t c = i + 2 < length ? data[i + 2] : 0;
        uint32_t triple = (a << 16) | (b << 8) | c;
        out[o++] = kAlphabet[(triple >> 18) & 0x3F];
        out[o++] = kAlphabet[(triple >> 12) & 0x3F];
        out[o++] = kAlphabet[(triple >> 6) & 0x3F];
        out[o++] = kAlphabet[triple & 0x3F];
    }
    // Indexed by length % 3: 5 bytes leave 2 over, so one '=' replaces out[7]; 4 bytes leave 1, so
    // two '=' end the text.
    static const size_t kPadding[] = {0, 2, 1};
    for (size_t i = 0; i < kPadding[length % 3]; ++i) out[encoded - 1 - i] = kPad;
    // Empty input still gets a one-byte buffer holding only the NUL.
    out[encoded] = '\0';
    if (out_length) *out_length = encoded;
    return out;
}

unsigned char* _build_decoding_table() {
    unsigned char* table = static_cast<unsigned char*>(calloc(256, 1));
    if (!table) return nullptr;
    // calloc leaves every other entry 0, so a character outside the alphabet decodes the same as
    // 'A'.
    for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

unsigned char* base64_decode(const char* text, size_t length, size_t* out_length) {
    if (length % 4 != 0) return nullptr;
    // "QUI=" gives 3, less one for the final '=', so 2 bytes; "QQ==" gives 1.
    size_t decoded = length / 4 * 3;
    if (length >= 1 && text[length - 1] == kPad) --decoded;
    if (length >= 2 && text[length - 1] == kPad && text[length - 2] == kPad) --decoded;

    unsigned char* table = _build_decoding_table();
    if (!table) return nullptr;
    unsigned char* out = static_cast<unsigned char*>(malloc(decoded + 1));
    if (!out) {
        free(table);
        return nullptr;
    }
    out[decoded] = 0;
    // Indexing by unsigned char keeps every character, in the alphabet or not, inside the table.
    auto value = [table](char c) -> uint32_t { return c == kPad ? 0 : table[static_cast<unsigned char>(c)]; };
    size_t o = 0;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t quad = (value(text[i]) << 18) | (value(text[i + 1]) << 12) | (value(text[i + 2]) << 6) |
                        value(text[i + 3]);
        // These guards drop the zero bytes that padding characters produce in the last group.
        if (o < decoded) out[o++] = (quad >> 16) & 0xFF;
        if (o < decoded) out[o++] = (quad >> 8) & 0xFF;
        if (o < decoded) out[o++] = quad & 0xFF;
    }
    free(table);
    if (out_length) *out_length = decoded;
    return out;
}

bool base64_is_valid(const char* text, size_t length) {
    if (length % 4 != 0) return false;
    size_t padding = 0;
    if (length >= 1 && text[length - 1] == kPad) ++padding;
    // A second '=' counts only after a first: "QQ==" strips 2, while "Q=Q=" strips 1 and its inner
    // '=' then fails the alphabet check.
    if (length >= 2 && padding == 1 && text[length - 2] == kPad) ++padding;
    // Accumulating instead of returning early keeps the loop branch-free and fast on large texts.
    bool valid = true;
    // Empty text runs no iterations and is reported valid.
    for (size_t i = 0; i < length - padding; ++i) valid &= kInAlphabet[static_cast<unsigned char>(text[i])];
    return valid;
}
