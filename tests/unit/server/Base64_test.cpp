// Base64 coder: RFC 4648 vectors, padding, malformed input.
#include "server/Base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// base64_encode and base64_decode return malloc'd buffers, which these unique_ptrs release with
// free.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

std::string encode(const std::string& bytes) {
    // A sentinel: the check below proves the encoder overwrote it with the text length, which
    // leaves out the terminator that strlen stops at.
    size_t length = 12345;
    std::unique_ptr<char, FreeDeleter> out(
        base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length));
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(length, strlen(out.get()));
    return std::string(out.get(), length);
}

// Gives nullopt when the decoder returns null, so callers can tell a refusal apart from an empty
// result.
std::optional<std::string> decode(const std::string& text) {
    size_t length = 12345;
    std::unique_ptr<unsigned char, FreeDeleter> out(base64_decode(text.data(), text.size(), &length));
    if (!out) return std::nullopt;
    return std::string(reinterpret_cast<char*>(out.get()), length);
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encode(bytes), text);
        EXPECT_EQ(decode(text), bytes) << text;
        EXPECT_TRUE(base64_is_valid(text.data(), text.size())) << text;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string bytes;
    // 769 bytes. Multiplying by the odd number 7 runs through every residue modulo 256, so every
    // byte value appears. 769 = 3*256+1 leaves a one-byte tail that needs "==" padding.
    for (int i = 0; i < 3 * 256 + 1; ++i) bytes += static_cast<char>(i * 7);
    EXPECT_EQ(decode(encode(bytes)), bytes);
}

TEST(Base64, LengthNotAMultipleOfFourGivesNullAndLeavesLength) {
    size_t length = 99;
    // Five characters are not a multiple of four, so decoding fails and must not write the output
    // length.
    EXPECT_EQ(base64_decode("Zm9vY", 5, &length), nullptr);
    EXPECT_EQ(length, 99u);
    EXPECT_FALSE(base64_is_valid("Zm9vY", 5));
}

// Bytes outside the alphabet (high bytes, controls, CR) decode to something without reading outside
// the table, and the validator refuses them.
TEST(Base64, CharactersOutsideTheAlphabet) {
    // Every text here has length four or eight, so the decoder returns a buffer, and only
    // base64_is_valid rejects them.
    const std::string texts[] = {"\xff\x80\x01\x7f", "Zm9\r", "Z=9v", "=Zm9", "Zm9v====", "Zg=\x01"};
    for (const std::string& text : texts) {
        auto decoded = decode(text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_FALSE(base64_is_valid(text.data(), text.size())) << text;
    }
}

}  // namespace
