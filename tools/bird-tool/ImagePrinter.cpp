/*
 * Reads a .bird image held in memory and writes a readable report of it to a stream, returning
 * false when anything in it is malformed. The layout it checks is a 6-byte header (four magic
 * bytes, then a major and a minor format byte) followed by a zlib stream that runs to the end of
 * the file. PrintImage checks the header, expand inflates the stream into a payload, and the loop
 * then walks that payload: a 4-byte big-endian block count, blocks that each have a type/flags
 * byte, a 4-byte big-endian length and data, and a final 4-byte checksum word. The first usable
 * version, serial-offset and loader-start blocks are remembered during the walk and decoded after
 * it. Problems that leave the rest readable clear ok and carry on, while those that do not return
 * at once.
 */
#include "ImagePrinter.h"

#include <zlib.h>

#include <cstdio>
#include <string>

namespace birdtool {
namespace {

// Four magic bytes plus the major and minor format bytes.
constexpr size_t kHeaderSize = 6;
// One type/flags byte followed by a 32-bit big-endian length.
constexpr size_t kBlockHeaderSize = 5;
// The version record is four of these fixed-width fields, padded with spaces.
constexpr size_t kVersionFieldSize = 16;
// The product expands at most eight times the stream; the tool reads further so it can say so.
constexpr size_t kReaderExpansionLimit = 8;
// 1 GiB cap on the expanded payload; expand stops growing its buffer once it reaches this size.
constexpr size_t kPrintLimit = size_t{1} << 30;

// Reads four bytes, most significant first; bytes 01 02 03 04 give 0x01020304. The caller must
// have four readable bytes at p.
uint32_t bigEndian(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Only the low five bits of the block's first byte are passed in; type 3 and anything above 5
// print as "other".
const char* typeName(unsigned type) {
    switch (type) {
        case 0:
            return "loader";
        case 1:
            return "firmware";
        case 2:
            return "serial-offset";
        case 4:
            return "version";
        case 5:
            return "loader-start";
        default:
            return "other";
    }
}

// Always eight zero-padded uppercase digits after "0x" (255 gives "0x000000FF"), which fits the
// 16-byte buffer with room for the terminator.
std::string hex32(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Expands the whole stream, however long, up to kPrintLimit. Returns the zlib code.
int expand(const uint8_t* stream, size_t length, std::vector<uint8_t>& out) {
    // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Z_MEM_ERROR;
    z.next_in = const_cast<Bytef*>(stream);
    z.avail_in = static_cast<uInt>(length);
    // Initial guess of four times the input plus 64; a 100-byte stream starts with 464 bytes, then
    // 928, 1856 and so on as the buffer fills.
    out.resize(length * 4 + 64);
    int rc = Z_OK;
    while (rc == Z_OK) {
        // The buffer only grows once inflate has filled every byte. When the cap is reached the
        // loop leaves with rc still Z_OK, so the caller gets Z_OK and a payload cut off at the
        // cap.
        if (z.total_out == out.size()) {
            if (out.size() >= kPrintLimit) break;
            out.resize(out.size() * 2);
        }
        // Recomputed on each pass because resize may have moved the buffer.
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        rc = inflate(&z, Z_NO_FLUSH);
        // With all input used up and no end marker seen, the stream was cut short, so the caller
        // gets a data error rather than a buffer error.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_DATA_ERROR;  // stream ends early
    }
    // Shrinks the buffer to the bytes actually produced.
    out.resize(z.total_out);
    inflateEnd(&z);
    // Reaching the end of the stream is mapped to Z_OK; every other code is passed through
    // unchanged.
    return rc == Z_STREAM_END ? Z_OK : rc;
}

// Takes the index-th 16-byte field and strips trailing spaces only. The caller has checked that
// all 64 bytes are present.
std::string field(const uint8_t* data, size_t index) {
    std::string text(reinterpret_cast<const char*>(data) + index * kVersionFieldSize, kVersionFieldSize);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

bool PrintImage(const std::vector<uint8_t>& file, std::ostream& out) {
    bool ok = true;
    out << "file: " << file.size() << " bytes\n";
    // Too short to hold the magic and format bytes, so nothing further can be read.
    if (file.size() < kHeaderSize) {
        out << "problem: shorter than the 6-byte header\n";
        return false;
    }
    std::string magic(file.begin(), file.begin() + 4);
    bool magicOk = magic == "bird";
    out << "magic: " << hex32(bigEndian(file.data())) << (magicOk ? " \"bird\"" : " (not \"bird\")") << "\n";
    out << "format: " << unsigned{file[4]} << "." << unsigned{file[5]} << "\n";
    // A zero major or minor number fails the check, but the report goes on so that the payload is
    // still shown.
    if (!magicOk || file[4] == 0 || file[5] == 0) {
        out << "problem: header check fails\n";
        ok = false;
    }

    // The stream has no length field of its own; it is everything after the header.
    size_t streamLength = file.size() - kHeaderSize;
    std::vector<uint8_t> payload;
    int rc = expand(file.data() + kHeaderSize, streamLength, payload);
    out << "stream: " << streamLength << " bytes, payload: " << payload.size() << " bytes\n";
    // Without an inflated payload there are no blocks to walk.
    if (rc != Z_OK) {
        out << "problem: zlib error " << rc << " expanding the stream\n";
        return false;
    }
    // A 100-byte stream that expands to 900 bytes exceeds 800, so it is flagged but still listed
    // in full.
    if (payload.size() > streamLength * kReaderExpansionLimit) {
        out << "problem: payload is more than 8 times the stream\n";
        ok = false;
    }
    if (payload.size() < 8) {
        out << "problem: payload too short for a count and a checksum\n";
        return false;
    }

    uint32_t announced = bigEndian(payload.data());
    out << "announced blocks: " << announced << "\n";
    // Blocks must fit in [4, end); the last four bytes are never read as block data.
    size_t end = payload.size() - 4;  // the checksum word
    size_t pos = 4;
    uint32_t found = 0;
    const uint8_t* version = nullptr;
    const uint8_t* serialOffsets = nullptr;
    const uint8_t* loaderStart = nullptr;
    while (pos < end) {
        // Fewer than five bytes left cannot hold a block header; for example, 3 bytes before the
        // checksum are reported as stray.
        if (end - pos < kBlockHeaderSize) {
            out << "problem: " << end - pos << " stray bytes before the checksum\n";
            ok = false;
            break;
        }
        // The top three bits are flags and the low five the type; 0x41 gives flags 2 and type 1.
        unsigned type = payload[pos] & 0x1F, flags = payload[pos] >> 5;
        uint32_t length = bigEndian(&payload[pos + 1]);
        const uint8_t* data = &payload[pos + kBlockHeaderSize];
        out << "block " << found << ": type " << type << " (" << typeName(type) << ") flags " << flags
            << " length " << length;
        // The length is compared with the room left rather than added to pos, so a length near
        // 2^32 cannot wrap. With 20 bytes left and a length of 30, the room is 15 and the block
        // overruns by 15.
        if (length > end - pos - kBlockHeaderSize) {
            out << "\nproblem: block runs past the checksum by " << length - (end - pos - kBlockHeaderSize)
                << " bytes\n";
            ok = false;
            break;
        }
        // Loader and firmware blocks begin with a 4-byte load address.
        if ((type == 0 || type == 1) && length >= 4) out << " address " << hex32(bigEndian(data));
        out << "\n";
        // Only the first block of each kind that is long enough is kept; later ones are listed but
        // not decoded.
        if (type == 4 && version == nullptr && length >= 4 * kVersionFieldSize) version = data;
        if (type == 2 && serialOffsets == nullptr && length >= 8) serialOffsets = data;
        if (type == 5 && loaderStart == nullptr && length >= 4) loaderStart = data;
        // found counts only blocks whose header and data both fit before the checksum.
        pos += kBlockHeaderSize + length;
        ++found;
    }
    // The checksum word is printed but not recomputed or compared.
    out << "checksum: " << hex32(bigEndian(&payload[end])) << "\n";
    if (found != announced) {
        out << "problem: " << found << " blocks found, " << announced << " announced\n";
        ok = false;
    }
    // Each of the four fields is printed with its trailing padding removed.
    if (version != nullptr)
        out << "version record: build \"" << field(version, 0) << "\" version \"" << field(version, 1)
            << "\" serial \"" << field(version, 2) << "\" model \"" << field(version, 3) << "\"\n";
    if (serialOffsets != nullptr)
        out << "serial offsets: serial " << hex32(bigEndian(serialOffsets)) << " descriptor "
            << hex32(bigEndian(serialOffsets + 4)) << "\n";
    if (loaderStart != nullptr) out << "loader start: " << hex32(bigEndian(loaderStart)) << "\n";
    // Reaching the end with ok still true means no problem line was printed.
    return ok;
}

}  // namespace birdtool
