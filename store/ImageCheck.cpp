/*
 * Every check reads only fields filled in when the image was loaded. problemOf tests the header,
 * the image data, the block table and then each block, in that order, and returns the first
 * problem as text for the user. ImageProblem and StoredImageProblem differ only in whether a
 * firmware block is required. SerialPatchProblem judges the patch counts recorded on the image.
 */
#include "store/ImageCheck.h"

namespace {
constexpr uint32_t kAddressSize = 4;
}  // namespace

namespace {

std::string problemOf(const BirdFile& image, bool needFirmware) {
    // Both bytes of formatVersion must be nonzero, so 0x0100 fails on its low byte.
    if (image.magic != BirdFile::BIRD_FILE_SIGNATURE || (image.formatVersion >> 8) == 0 ||
        (image.formatVersion & 0xFF) == 0)
        return "not a firmware image (bad header)";
    // A load problem already recorded explains an empty image better than the generic text does.
    if (image.imageSize == 0) return image.loadProblem.empty() ? "no image data" : image.loadProblem;
    if (!image.tableProblem.empty()) return "damaged block table: " + image.tableProblem;
    bool firmware = false;
    uint32_t index = 0;
    for (const BirdBlock& block : image.blocks) {
        // The index is counted before the check, so the first block is reported as block 1.
        ++index;
        bool code = block.type == BirdFile::BLOCK_TYPE_LOADER || block.type == BirdFile::BLOCK_TYPE_FIRMWARE;
        if (code && block.length < kAddressSize)
            return "block " + std::to_string(index) + " is too short for its load address";
        if (block.type == BirdFile::BLOCK_TYPE_FIRMWARE) firmware = true;
    }
    if (needFirmware && !firmware) return "no firmware block";
    return {};
}

}  // namespace

std::string ImageProblem(const BirdFile& image) { return problemOf(image, true); }

std::string StoredImageProblem(const BirdFile& image) { return problemOf(image, false); }

std::string SerialPatchProblem(const BirdFile& image) {
    if (!image.hasSerialBlock) return {};
    if (image.serialNumberOffset == 0 && image.descriptorOffset == 0)
        return "the image names no address for the serial number";
    // A zero offset means no address was given, so only a given address has to have patched
    // something.
    if (image.serialNumberOffset != 0 && image.serialWordsPatched == 0)
        return "the serial-number address lies outside every firmware block";
    if (image.descriptorOffset != 0 && image.descriptorsPatched == 0)
        return "the serial-number descriptor address lies outside every firmware block";
    return {};
}
