// A .bird image described item by item, as read from a description text (docs/bird-tool.md).
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace birdtool {

// One item of the payload, in order: a typed block or raw bytes.
struct PayloadItem {
    bool raw = false;                        // raw bytes, no block header
    uint8_t type = 0;                        // block type, 0-31
    uint8_t flags = 0;                       // block flags, 0-7
    std::vector<uint8_t> data;               // block data (for types 0 and 1 with the address first)
    std::optional<uint32_t> lengthOverride;  // announced length when it should differ from data
};

struct ImageDescription {
    std::string magic = "bird";
    uint8_t formatMajor = 1;
    uint8_t formatMinor = 1;
    std::optional<uint32_t> announcedCount;  // default: number of blocks
    std::optional<uint32_t> checksum = 0;    // nullopt: no checksum word
    int level = 9;                           // zlib compression level
    std::optional<size_t> streamLength;      // cut the compressed stream to this many bytes
    std::vector<PayloadItem> items;
};

// Throws std::runtime_error naming the line on a bad description.
ImageDescription ParseDescription(std::istream& in);

}  // namespace birdtool
