// Firmware image reader on arbitrary input: loading, the block scan and every operation
// that walks the blocks must stay inside the image.
//
// Input byte 0 chooses the shape: odd takes the rest as a whole file; even takes the rest as
// a payload and compresses it into a valid file, so the block scan sees data no random zlib
// stream would reach.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/BirdFile.h"

namespace {

std::vector<uint8_t> wrapPayload(const uint8_t* payload, size_t size) {
    uLongf length = compressBound(static_cast<uLong>(size));
    std::vector<uint8_t> file(BirdFile::HEADER_SIZE + length);
    const uint8_t header[] = {'b', 'i', 'r', 'd', 1, 1};
    std::copy(header, header + BirdFile::HEADER_SIZE, file.begin());
    if (compress2(file.data() + BirdFile::HEADER_SIZE, &length, payload, static_cast<uLong>(size), 1) != Z_OK)
        return {};
    file.resize(BirdFile::HEADER_SIZE + length);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> file =
        (data[0] & 1) ? std::vector<uint8_t>(data + 1, data + size) : wrapPayload(data + 1, size - 1);
    BirdFile image;
    if (!image.LoadFromMemory(file.data(), file.size())) return 0;
    image.GetSerialNumber();
    image.GetBuild();
    std::string version = image.GetVersion();
    image.ValidateModel("Nutmeg");
    image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER);
    image.ReplaceSerialNumber(0x40F5849A);
    const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
    image.DecodeFirmwareBlocks(key);
    image.ReplaceVectorChecksum();
    const unsigned char pattern[] = {0xDE, 0xAD};
    image.ValidateData(pattern, sizeof pattern);
    // The payload alone, scanned again from a buffer of exactly its size.
    if (image.imageSize > 0) {
        std::vector<unsigned char> payload(image.image.get(), image.image.get() + image.imageSize);
        BirdFile rescan;
        rescan.ScanBlocks(payload.data(), static_cast<uint32_t>(payload.size()));
    }
    return 0;
}
