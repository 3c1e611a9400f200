/*
 * Reads a firmware image from a regular file or from memory, takes the six-byte header, inflates
 * the compressed payload into one owned buffer and indexes the typed blocks inside it. Load and
 * LoadFromMemory pass through ParseGuarded, ParseFileBytes, DecompressData, ScanBlocks and
 * FindSerialNumberOffsets, while LoadExpanded starts at ScanBlocks with a payload already
 * inflated. Every BirdBlock points into image, so any step that replaces the image clears the
 * table first. After a load, the version record yields build, version, serial and model. The
 * serial patch, firmware decoding and vector checksum then edit code blocks in place.
 */
#include "store/BirdFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "output/Log.h"
#include "store/StreamInflater.h"

namespace {

// The payload's leading block count and trailing checksum.
constexpr uint32_t kCountSize = 4;
// A payload of exactly eight bytes holds a count and a checksum and no blocks.
constexpr uint32_t kChecksumSize = 4;
// Loader and firmware blocks begin with their four-byte load address.
constexpr uint32_t kAddressSize = 4;
// The serial number is the first eight characters of version field 2, read as hex, and it is
// written back as eight uppercase hex digits.
constexpr size_t kSerialDigits = 8;
// The build number is the first fifteen characters of version field 0, read as decimal.
constexpr size_t kBuildDigits = 15;
constexpr size_t kVersionChars = 15;
constexpr size_t kDescriptorBytes = 16;  // eight UTF-16LE characters
// ReplaceVectorChecksum works on eight little-endian words at the start of a block's code, and
// word index 7 holds the checksum.
constexpr size_t kVectorWords = 8;
constexpr size_t kVectorChecksumWord = 7;
// DecodeFirmwareBlocks turns its four key words into these sixteen bytes.
constexpr size_t kKeyBytes = 16;
constexpr uint32_t kDumpLineBytes = 50;

// Reads the little-endian words found inside code blocks: bytes 01 02 03 04 give 0x04030201,
// unlike GetInt.
uint32_t getLittleEndian(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void putLittleEndian(unsigned char* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Opens `path` for reading only when it is a regular file. O_NONBLOCK keeps a FIFO or a device
// node from holding the open; the type is checked on the descriptor itself, so nothing can be
// swapped in between. Returns -1 and sets `problem` otherwise.
int openRegularFile(const std::string& path, std::string& problem, uint64_t& size) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        problem = strerror(errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        problem = strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(info.st_size);
    return fd;
}

// Reads up to `size` bytes; returns how many arrived (fewer on end of file or an error).
size_t readAll(int fd, unsigned char* buffer, size_t size, int& error) {
    size_t done = 0;
    error = 0;
    while (done < size) {
        ssize_t n = read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Only firmware blocks long enough for their load address count, so loader blocks are left out of
// patching, decoding and the vector checksum. The length check keeps length - kAddressSize from
// wrapping.
bool isCodeBlock(const BirdBlock& block) {
    return block.type == BirdFile::BLOCK_TYPE_FIRMWARE && block.length >= kAddressSize;
}

}  // namespace

// Big-endian: bytes 01 02 03 04 give 0x01020304. The caller must supply four readable bytes.
uint32_t GetInt(const unsigned char* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

uint16_t GetShort(const unsigned char* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

BirdFile::BirdFile() = default;

// A null path becomes empty, so Load fails on open and the constructor throws.
BirdFile::BirdFile(const char* filePath) : path(filePath != nullptr ? filePath : "") {
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

BirdFile::BirdFile(BirdFile&& other) noexcept { *this = std::move(other); }

// The source's table is emptied by ResetBlocks, so it keeps no pointers into the image now owned
// here.
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    if (this == &other) return *this;
    path = std::move(other.path);
    magic = other.magic;
    formatVersion = other.formatVersion;
    fileChecksum = other.fileChecksum;
    blockCount = other.blockCount;
    // The table's pointers go with the image array they point into.
    blocks = std::move(other.blocks);
    hasSerialBlock = other.hasSerialBlock;
    serialNumberOffset = other.serialNumberOffset;
    descriptorOffset = other.descriptorOffset;
    image = std::move(other.image);
    imageSize = other.imageSize;
    loadProblem = std::move(other.loadProblem);
    tableProblem = std::move(other.tableProblem);
    serialWordsPatched = other.serialWordsPatched;
    descriptorsPatched = other.descriptorsPatched;
    other.ResetBlocks();
    other.imageSize = 0;
    other.magic = other.formatVersion = other.fileChecksum = 0;
    return *this;
}

BirdFile::~BirdFile() = default;

// Clears everything derived from the block table but not the image. Callers that replace the image
// call this first, because every block points into it.
void BirdFile::ResetBlocks() {
    tableProblem.clear();
    serialWordsPatched = descriptorsPatched = 0;
    blocks.clear();
    blockCount = 0;
    hasSerialBlock = false;
    serialNumberOffset = descriptorOffset = 0;
}

// Reads only the six header bytes: the first four must equal BIRD_FILE_SIGNATURE and both format
// bytes must be non-zero. The payload is not inflated, so a damaged stream still passes.
bool BirdFile::VerifyFile(const char* filePath) {
    std::string name = filePath != nullptr ? filePath : "";
    std::string problem;
    uint64_t size = 0;
    int fd = openRegularFile(name, problem, size);
    if (fd < 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name.c_str());
        return false;
    }
    unsigned char header[HEADER_SIZE];
    int error = 0;
    size_t count = readAll(fd, header, sizeof header, error);
    bool valid =
        count == HEADER_SIZE && GetInt(header) == BIRD_FILE_SIGNATURE && header[4] != 0 && header[5] != 0;
    close(fd);
    return valid;
}

// loadProblem gets a reason on every failure path here. tableProblem can still report a table that
// does not add up when this returns true.
bool BirdFile::Load() {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    loadProblem.clear();
    std::string problem;
    uint64_t size = 0;
    int fd = openRegularFile(path, problem, size);
    if (fd < 0) {
        if (errno == ENOENT)
            Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        else
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        loadProblem = problem;
        return false;
    }

    bool result = false;
    ImageBytes buffer;
    // The image size is 32 bits, so a larger file cannot hold a loadable image.
    if (size > UINT32_MAX) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s: file of %llu bytes is too large\n",
                 path.c_str(), static_cast<unsigned long long>(size));
        loadProblem = "file too large for an image";
    } else {
        // A zero-byte file still gets a buffer, so it reaches ParseFileBytes and is reported there
        // as empty.
        buffer = AllocateImageBytes(size);
        int error = buffer ? 0 : ENOMEM;
        // A failed allocation is reported as ENOMEM through the same branch as a read error.
        size_t count = buffer ? readAll(fd, buffer.get(), size, error) : 0;
        if (error != 0 && size > 0) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", error, path.c_str());
            loadProblem = strerror(error);
        } else if (count < size) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                     path.c_str(), count, static_cast<size_t>(size));
            loadProblem = "file shrank while being read";
        } else {
            result = ParseGuarded(buffer.get(), size);
        }
    }
    // Runs whatever the outcome. It only ever sets hasSerialBlock, which ResetBlocks clears.
    NoteSerialBlock();
    close(fd);
    return result;
}

// bytes is only read: the inflated image is a new buffer, so the caller may release bytes on
// return.
bool BirdFile::LoadFromMemory(const unsigned char* bytes, size_t length) {
    loadProblem.clear();
    bool result = bytes != nullptr && ParseGuarded(bytes, length);
    NoteSerialBlock();
    return result;
}

// Unlike ParseFileBytes, neither the signature nor the table decides the result: it returns true
// whenever memory suffices, and tableProblem tells whether the blocks add up. header must hold
// HEADER_SIZE readable bytes.
bool BirdFile::LoadExpanded(const unsigned char* header, ImageBytes payload,
                            uint32_t size) {
    loadProblem.clear();
    ResetBlocks();
    magic = GetInt(header);
    formatVersion = GetShort(header + 4);
    image = std::move(payload);
    imageSize = size;
    try {
        ScanBlocks(image.get(), imageSize);
        FindSerialNumberOffsets();
    } catch (const std::bad_alloc&) {
        ForgetAfterOutOfMemory();
        return false;
    }
    NoteSerialBlock();
    return true;
}

// shrink_to_fit is called because clear keeps the table's capacity allocated.
void BirdFile::ForgetAfterOutOfMemory() {
    image.reset();
    imageSize = 0;
    ResetBlocks();
    blocks.shrink_to_fit();
    loadProblem = "out of memory loading the image";
}

bool BirdFile::ParseGuarded(const unsigned char* bytes, size_t length) {
    // Running out of memory on a hostile image is a failed load like any other, not an abort.
    try {
        return ParseFileBytes(bytes, length);
    } catch (const std::bad_alloc&) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: out of memory loading [%s]\n", path.c_str());
        ForgetAfterOutOfMemory();
        return false;
    }
}

// The length checks run before the header is read. magic is recorded but only used to choose the
// message when inflation fails.
bool BirdFile::ParseFileBytes(const unsigned char* bytes, size_t length) {
    if (length == 0) {
        loadProblem = "empty file";
        return false;
    }
    // A file of exactly HEADER_SIZE bytes holds no stream at all.
    if (length <= HEADER_SIZE) {
        loadProblem = "file too short for an image (" + std::to_string(length) + " bytes)";
        return false;
    }
    magic = GetInt(bytes);
    formatVersion = GetShort(bytes + 4);
    if (!DecompressData(bytes + HEADER_SIZE, length - HEADER_SIZE)) {
        loadProblem = magic != BIRD_FILE_SIGNATURE ? "not a firmware image (no image header)"
                                                   : "compressed data damaged or truncated";
        return false;
    }
    // A table that does not add up is logged but still loads; the flows check blockCount.
    ScanBlocks(image.get(), imageSize);
    FindSerialNumberOffsets();
    return true;
}

void BirdFile::NoteSerialBlock() {
    if (FirstBlock(BLOCK_TYPE_SERIAL_OFFSETS) != nullptr) {
        hasSerialBlock = true;
        FindSerialNumberOffsets();
    }
}

namespace {

}  // namespace

// Discards the old table and image first, then inflates the whole stream into a buffer
// EXPANSION_LIMIT times the stream's length. For example, a 1000-byte stream gets 8000 bytes. Any
// result other than Z_OK, including a failed allocation, counts as failure.
bool BirdFile::DecompressData(const unsigned char* stream, uint64_t length) {
    // The old table points into the image about to be replaced.
    ResetBlocks();
    image.reset();
    imageSize = 0;
    // Computed wide so a long stream cannot wrap to a small buffer; the image size is 32 bits.
    uint64_t capacity = length * EXPANSION_LIMIT;
    if (capacity > UINT32_MAX) capacity = UINT32_MAX;
    image = AllocateImageBytes(capacity);
    uint64_t produced = 0;
    int rc = Z_MEM_ERROR;
    if (image) rc = InflateWhole(stream, length, image.get(), capacity, &produced);
    if (rc != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
        imageSize = 0;
        return false;
    }
    imageSize = static_cast<uint32_t>(produced);
    return true;
}

// The payload is a big-endian block count, the blocks back to back, then a four-byte checksum.
// Each block is a tag byte and a big-endian four-byte length, followed by that many data bytes.
bool BirdFile::ScanBlocks(unsigned char* data, uint32_t size) {
    bool result = true;
    blocks.clear();
    blockCount = 0;
    tableProblem.clear();
    // Eight bytes is the least that holds a count and a checksum. fileChecksum is zeroed so no
    // earlier value survives.
    if (data == nullptr || size < kCountSize + kChecksumSize) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Payload of %u bytes is too short for a block count and checksum\n", size);
        fileChecksum = 0;
        tableProblem = "payload too short for a block table";
        return false;
    }
    uint32_t announced = GetInt(data);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(announced));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // Blocks live between the count and the checksum; nothing may reach past `end`.
    const uint32_t end = size - kChecksumSize;
    uint32_t cursor = kCountSize;
    // For example, size 20 gives end 16, and a block at cursor 4 with length 7 ends at 4 + 5 + 7 =
    // 16, where the loop stops.
    while (cursor < end) {
        uint32_t room = end - cursor;
        // The room check comes first, so the length is read only when its bytes lie before end.
        // Comparing against room - BLOCK_HEADER_SIZE, rather than adding to cursor, keeps a huge
        // length from wrapping.
        if (room < BLOCK_HEADER_SIZE || GetInt(data + cursor + 1) > room - BLOCK_HEADER_SIZE) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Block %u at payload offset %u runs past the end of the data\n", blockCount,
                     cursor);
            tableProblem = "block " + std::to_string(blockCount + 1) + " runs past the end of the payload";
            result = false;
            break;
        }
        // Reached only after the next block was found to fit, so a payload of exactly MAX_BLOCKS
        // blocks still scans completely.
        if (blockCount == MAX_BLOCKS) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: More than %u blocks; the rest is not scanned\n", MAX_BLOCKS);
            tableProblem = "more than " + std::to_string(MAX_BLOCKS) + " blocks";
            result = false;
            break;
        }
        BirdBlock block;
        block.type = data[cursor] & BIRD_FILE_TYPE_MASK;
        // For example, tag 0xE1 gives type 1 and flags 7.
        block.flags = static_cast<uint8_t>((data[cursor] & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = GetInt(data + cursor + 1);
        block.data = data + cursor + BLOCK_HEADER_SIZE;
        // A loader or firmware block shorter than four bytes keeps address 0.
        if ((block.type == BLOCK_TYPE_LOADER || block.type == BLOCK_TYPE_FIRMWARE) &&
            block.length >= kAddressSize)
            block.address = GetInt(block.data);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 static_cast<int>(block.length));
        // The four version fields are logged only when all 64 bytes are present. %16.16s stops at
        // sixteen characters, since a field need not end in a NUL.
        if (block.type == BLOCK_TYPE_VERSION && block.length >= 4 * VERSION_FIELD_SIZE)
            for (size_t i = 0; i < 4; ++i)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         reinterpret_cast<const char*>(block.data + i * VERSION_FIELD_SIZE));
        // Cannot pass end, because the check above ensured BLOCK_HEADER_SIZE + length <= room.
        cursor += BLOCK_HEADER_SIZE + block.length;
        ++blockCount;
        blocks.push_back(block);
    }
    // The checksum is only recorded here and is compared with nothing.
    fileChecksum = GetInt(data + end);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);
    if (result && cursor != end) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(end - cursor));
        tableProblem = std::to_string(end - cursor) + " stray bytes after the last block";
        result = false;
    }
    // A count mismatch fails even when the layout is consistent. The first reason found is kept.
    if (blockCount != announced) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(blockCount), static_cast<int>(announced));
        if (tableProblem.empty())
            tableProblem = "the image announces " + std::to_string(announced) + " blocks but holds " +
                           std::to_string(blockCount);
        result = false;
    }
    return result;
}

// The pointer is into blocks and lasts until the table is next cleared or grown.
const BirdBlock* BirdFile::FirstBlock(BLOCK_TYPE type) const {
    for (const auto& block : blocks)
        if (block.type == type) return &block;
    return nullptr;
}

// The copies still point into image, so their data is valid only while this object keeps that
// image.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const auto& block : blocks)
        if (block.type == type) found.push_back(block);
    return found;
}

// Reads two big-endian words from the first serial-offsets block: the serial number's address,
// then the descriptor's. Both offsets keep their previous values when this returns false.
bool BirdFile::FindSerialNumberOffsets() {
    if (blockCount == 0) return false;
    const BirdBlock* block = FirstBlock(BLOCK_TYPE_SERIAL_OFFSETS);
    // A block too short for both addresses carries none.
    if (block == nullptr || block->length < 8) return false;
    serialNumberOffset = GetInt(block->data);
    descriptorOffset = GetInt(block->data + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             static_cast<int>(serialNumberOffset), static_cast<int>(descriptorOffset));
    return true;
}

// index selects a 16-byte field. For example, with a 40-byte record, field 2 takes bytes 32 to 39,
// the rest stay spaces, and field 3 is all spaces.
std::string BirdFile::VersionField(size_t index) const {
    std::string field(VERSION_FIELD_SIZE, ' ');
    const BirdBlock* block = FirstBlock(BLOCK_TYPE_VERSION);
    size_t start = index * VERSION_FIELD_SIZE;
    for (size_t i = 0; block != nullptr && i < VERSION_FIELD_SIZE && start + i < block->length; ++i)
        field[i] = static_cast<char>(block->data[start + i]);
    return field;
}

// strtoul stops at the first non-hex character, so "12AB    " gives 0x12AB, and eight hex digits
// always fit 32 bits.
uint32_t BirdFile::GetSerialNumber() const {
    if (FirstBlock(BLOCK_TYPE_VERSION) == nullptr) return 0;
    std::string digits = VersionField(2).substr(0, kSerialDigits);
    return static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 16));
}

// strtoul stops at the first non-digit, so the padding spaces end the number.
uint32_t BirdFile::GetBuild() const {
    if (FirstBlock(BLOCK_TYPE_VERSION) == nullptr) return 0;
    std::string digits = VersionField(0).substr(0, kBuildDigits);
    return static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 10));
}

// Cut at the first space or NUL within fifteen characters: "1.2.3 beta" yields "1.2.3", and a
// field starting with a space yields an empty string.
std::string BirdFile::GetVersion() const {
    if (FirstBlock(BLOCK_TYPE_VERSION) == nullptr) return "";
    std::string text = VersionField(1).substr(0, kVersionChars);
    return text.substr(0, text.find_first_of(std::string(" \0", 2)));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const { return serial == GetSerialNumber(); }

// The trimmed field must begin with model, so field "AB12" accepts "AB" and "AB12" but not
// "AB123". An all-space field trims to empty and accepts only an empty model.
bool BirdFile::ValidateModel(const char* model) const {
    if (model == nullptr || FirstBlock(BLOCK_TYPE_VERSION) == nullptr) return false;
    std::string field = VersionField(3);
    field.erase(field.find_last_not_of(' ') + 1);
    size_t length = strlen(model);
    if (length > VERSION_FIELD_SIZE || field.compare(0, length, model) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
    return true;
}

// An address is patched only when its bytes lie inside a block's code, which starts at
// block.address. With address 0x1000 and length 0x104, the code spans 0x1000 to 0x10FF, so a
// serial at 0x10FC maps to data + 0x100. The result is true for any code block while a serial
// offset is set, even if nothing fit; the counters tell what was written.
bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    char digits[kSerialDigits + 1];
    snprintf(digits, sizeof digits, "%08X", serial);
    bool result = false;
    serialWordsPatched = descriptorsPatched = 0;
    for (auto& block : blocks) {
        if (!isCodeBlock(block)) continue;
        // Wide arithmetic: addresses near 4 GiB must not wrap into the block.
        const uint64_t start = block.address;
        const uint64_t end = start + block.length - kAddressSize;
        auto at = [&](uint64_t address) { return block.data + (address - start + kAddressSize); };
        if (serialNumberOffset != 0) {
            uint64_t s = serialNumberOffset;
            if (start <= s && s + 4 <= end) {
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                         getLittleEndian(at(s)), serial);
                putLittleEndian(at(s), serial);
                ++serialWordsPatched;
            }
            result = true;
        }
        uint64_t d = descriptorOffset;
        if (d != 0 && start <= d && d + kDescriptorBytes <= end) {
            // Writes only every other byte of the descriptor. Serial 0x1A2B puts
            // '0','0','0','0','1','A','2','B' at d, d+2 and so on up to d+14, and the bytes
            // between stay as they were.
            for (size_t i = 0; i < kSerialDigits; ++i) *at(d + 2 * i) = static_cast<unsigned char>(digits[i]);
            ++descriptorsPatched;
            result = true;
        }
    }
    return result;
}

// key must point to four words, and each word becomes four key bytes, most significant first:
// 0x01020304 gives 01 02 03 04.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t* key) {
    unsigned char k[kKeyBytes];
    for (size_t w = 0; w < 4; ++w)
        for (size_t b = 0; b < 4; ++b) k[w * 4 + b] = static_cast<unsigned char>(key[w] >> (24 - 8 * b));
    for (auto& block : blocks) {
        if (!isCodeBlock(block)) continue;
        // Each code byte after the address is XORed with key byte i mod 16 and with the previous
        // decoded byte, starting from 0 in each block. The bytes change in place, so a second call
        // decodes again instead of restoring them.
        unsigned char previous = 0;
        unsigned char* code = block.data + kAddressSize;
        for (uint32_t i = 0; i < block.length - kAddressSize; ++i) {
            code[i] = static_cast<unsigned char>(code[i] ^ k[i % kKeyBytes] ^ previous);
            previous = code[i];
        }
    }
    return true;
}

// Touches only code blocks loaded at address 0 with at least eight code words. Words 0 to 4 and
// word 6 are summed, and word 7 gets the negated sum, so those seven words add to zero modulo
// 2^32: a sum of 0x10 stores 0xFFFFFFF0.
bool BirdFile::ReplaceVectorChecksum() {
    for (auto& block : blocks) {
        if (!isCodeBlock(block) || block.address != 0) continue;
        if (block.length - kAddressSize < kVectorWords * 4) continue;
        unsigned char* code = block.data + kAddressSize;
        uint32_t sum = 0;
        for (size_t w = 0; w < kVectorChecksumWord; ++w)
            if (w != 5) sum += getLittleEndian(code + 4 * w);
        uint32_t value = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
                 getLittleEndian(code + 4 * kVectorChecksumWord), value);
        putLittleEndian(code + 4 * kVectorChecksumWord, value);
    }
    return true;
}

// Searches every firmware block's data, load address included, and logs each matching offset. A
// null pattern, or a count not shorter than the block, finds nothing.
bool BirdFile::ValidateData(const unsigned char* pattern, uint32_t count) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    for (const auto& block : blocks) {
        if (block.type != BLOCK_TYPE_FIRMWARE || pattern == nullptr) continue;
        // Signed 64-bit arithmetic keeps length - count from wrapping when count exceeds length.
        for (int64_t i = 0; i < int64_t{block.length} - int64_t{count}; ++i) {
            if (memcmp(block.data + i, pattern, count) == 0) {
                Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(i));
                found = true;
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

// Prints to standard output rather than the log: fifty hex bytes per line after a six-digit
// offset. Each line's printable characters, with other bytes shown as spaces, are printed at the
// start of the next line or after the block.
bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    std::string text;
    for (const auto& block : blocks) {
        if (block.type != type) continue;
        for (uint32_t i = 0; i < block.length; ++i) {
            if (i % kDumpLineBytes == 0) {
                printf(" %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
                text.clear();
            }
            unsigned char byte = block.data[i];
            text += isprint(byte) ? static_cast<char>(byte) : ' ';
            printf("%02X ", byte);
        }
        printf(" %s\n", text.c_str());
        text.clear();
    }
    printf("\n");
    return true;
}
