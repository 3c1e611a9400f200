// A .bird firmware image in memory: the expanded payload and its table of typed blocks.
// Changes (serial patch, decoding) stay in memory; the file is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/BirdBlock.h"
#include "store/ImageBytes.h"

// Big-endian readers of the image format.
uint32_t GetInt(const unsigned char* bytes);
uint16_t GetShort(const unsigned char* bytes);

class BirdFile {
  public:
    enum BLOCK_TYPE : uint8_t {
        BLOCK_TYPE_LOADER = 0,
        BLOCK_TYPE_FIRMWARE = 1,
        BLOCK_TYPE_SERIAL_OFFSETS = 2,
        BLOCK_TYPE_VERSION = 4,
        BLOCK_TYPE_LOADER_START = 5,
    };

    static constexpr uint32_t BIRD_FILE_SIGNATURE = 0x62697264;  // "bird"
    static constexpr unsigned char BIRD_FILE_VERSION[2] = {1, 1};
    static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
    static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;
    static constexpr size_t HEADER_SIZE = 6;
    static constexpr size_t BLOCK_HEADER_SIZE = 5;
    // A payload may be at most this many times as long as its compressed stream.
    static constexpr uint64_t EXPANSION_LIMIT = 8;
    static constexpr size_t VERSION_FIELD_SIZE = 16;
    // Images in the local store are named by build number and this extension.
    static constexpr const char* FILE_EXTENSION = ".bird";
    // More blocks than any real image holds; a payload of empty blocks stops here instead of
    // growing the table without bound.
    static constexpr uint32_t MAX_BLOCKS = 65536;

    BirdFile();
    // Loads the file; throws std::runtime_error("Failed to load bird data") when that fails.
    explicit BirdFile(const char* path);
    BirdFile(BirdFile&& other) noexcept;
    BirdFile& operator=(BirdFile&& other) noexcept;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;
    ~BirdFile();

    // Header check only: magic and two non-zero format bytes.
    static bool VerifyFile(const char* path);

    bool Load();
    // The same as Load for a file already in memory (bytes are copied where needed).
    bool LoadFromMemory(const unsigned char* bytes, size_t length);
    // LoadFromMemory for an image whose payload was already expanded (ImageExpander): the header's
    // HEADER_SIZE bytes and the payload, which the image takes over.
    bool LoadExpanded(const unsigned char* header, ImageBytes payload, uint32_t size);
    bool DecompressData(const unsigned char* stream, uint64_t length);
    // Never reads outside [data, data + size); false when counts or sizes do not add up.
    bool ScanBlocks(unsigned char* data, uint32_t size);
    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
    bool FindSerialNumberOffsets();

    uint32_t GetSerialNumber() const;
    uint32_t GetBuild() const;
    std::string GetVersion() const;
    bool ValidateSerialNumber(uint32_t serial) const;
    bool ValidateModel(const char* model) const;

    bool ReplaceSerialNumber(uint32_t serial);
    bool DecodeFirmwareBlocks(const uint32_t* key);
    bool ReplaceVectorChecksum();
    bool ValidateData(const unsigned char* pattern, uint32_t count) const;
    bool DumpBlocks(BLOCK_TYPE type) const;

    std::string path;
    uint32_t magic = 0;
    uint32_t formatVersion = 0;
    uint32_t fileChecksum = 0;
    uint32_t blockCount = 0;
    std::vector<BirdBlock> blocks;
    bool hasSerialBlock = false;
    uint32_t serialNumberOffset = 0;
    uint32_t descriptorOffset = 0;
    ImageBytes image;
    uint32_t imageSize = 0;

    // Why the last Load failed, in words for the user ("not a regular file", "truncated ..."); empty after
    // a successful load.
    std::string loadProblem;
    // Why the block table does not add up; empty when ScanBlocks found a consistent table. Loading stays
    // lenient (listings still show such an image); ImageCheck refuses to send it.
    std::string tableProblem;
    // Serial-number words and descriptors the last ReplaceSerialNumber actually wrote.
    uint32_t serialWordsPatched = 0;
    uint32_t descriptorsPatched = 0;

  private:
    // Steps of Load after the file's bytes are in memory.
    bool ParseFileBytes(const unsigned char* bytes, size_t length);
    // ParseFileBytes with allocation failure turned into a failed load.
    bool ParseGuarded(const unsigned char* bytes, size_t length);
    void NoteSerialBlock();
    const BirdBlock* FirstBlock(BLOCK_TYPE type) const;
    // One 16-byte field of the version record; a short record reads as blanks.
    std::string VersionField(size_t index) const;
    void ResetBlocks();
    // A load that ran out of memory leaves an empty image that says why.
    void ForgetAfterOutOfMemory();
};
