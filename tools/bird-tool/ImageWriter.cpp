/*
 * Builds the bytes of a .bird image from an ImageDescription and writes files in place in one
 * step. BuildPayload lays out the block count, the blocks and an optional checksum word.
 * BuildImage compresses that payload with zlib and puts the magic and the two format bytes in
 * front of it. Description fields can override the count, the block lengths and the stream length,
 * so images that disagree with their own contents can be produced on purpose. WriteFileAtomically
 * writes to a mkstemp file beside the target, syncs it and then renames it over the target.
 */
#include "ImageWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace birdtool {
namespace {

// Appends the value most significant byte first, as the printer's bigEndian reads it.
void putBigEndian(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// errno is read here, so callers build the error before close or unlink can change it.
std::runtime_error systemError(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " '" + path + "': " + strerror(errno));
}

}  // namespace

std::vector<uint8_t> BuildPayload(const ImageDescription& description) {
    uint32_t blocks = 0;
    // Raw items are copied without a block header and are not counted as blocks.
    for (const auto& item : description.items) blocks += item.raw ? 0 : 1;

    std::vector<uint8_t> payload;
    // announcedCount can make the count disagree with the blocks; with three blocks and an
    // announcedCount of 5, the header says 5.
    putBigEndian(payload, description.announcedCount.value_or(blocks));
    for (const auto& item : description.items) {
        if (!item.raw) {
            // The flags go in the top three bits and the type in the low five; type 1 with flags 2
            // gives 0x41. Flag bits above the third fall off in the cast.
            payload.push_back(static_cast<uint8_t>((item.flags << 5) | (item.type & 0x1F)));
            // lengthOverride lets the header's length differ from the data that actually follows.
            putBigEndian(payload, item.lengthOverride.value_or(static_cast<uint32_t>(item.data.size())));
        }
        payload.insert(payload.end(), item.data.begin(), item.data.end());
    }
    // The checksum word is only appended when one is given; it is never computed here.
    if (description.checksum) putBigEndian(payload, *description.checksum);
    return payload;
}

std::vector<uint8_t> BuildImage(const ImageDescription& description) {
    std::vector<uint8_t> payload = BuildPayload(description);
    // compressBound gives the worst-case size; compress2 then replaces streamLength with the real
    // size.
    uLongf streamLength = compressBound(static_cast<uLong>(payload.size()));
    std::vector<uint8_t> stream(streamLength);
    int rc = compress2(stream.data(), &streamLength, payload.data(), static_cast<uLong>(payload.size()),
                       description.level);
    if (rc != Z_OK) throw std::runtime_error("compression failed (" + std::to_string(rc) + ")");
    stream.resize(streamLength);
    // The stream length setting can only shorten the stream, never pad it.
    if (description.streamLength && *description.streamLength < stream.size())
        stream.resize(*description.streamLength);

    // The magic is copied as given, whatever its length.
    std::vector<uint8_t> file(description.magic.begin(), description.magic.end());
    file.push_back(description.formatMajor);
    file.push_back(description.formatMinor);
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string temp = path + ".tmp-XXXXXX";
    // mkstemp fills in the X's in place, so temp holds the real name afterwards.
    int fd = mkstemp(temp.data());
    if (fd < 0) throw systemError("cannot create a temporary file for", path);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write is treated as an error so that the loop cannot spin forever.
        if (n <= 0) {
            auto error = systemError("cannot write", temp);
            close(fd);
            unlink(temp.c_str());
            throw error;
        }
        done += static_cast<size_t>(n);
    }
    // mkstemp creates the file with mode 0600; this widens it to 0644 before it becomes visible.
    fchmod(fd, 0644);
    // The data is synced before the rename so that the new name never points at unwritten
    // contents; the close result is checked too.
    bool flushed = fsync(fd) == 0;
    if (close(fd) != 0 || !flushed) {
        auto error = systemError("cannot write", temp);
        unlink(temp.c_str());
        throw error;
    }
    // rename replaces any existing target in one step.
    if (rename(temp.c_str(), path.c_str()) != 0) {
        auto error = systemError("cannot rename into", path);
        unlink(temp.c_str());
        throw error;
    }
}

}  // namespace birdtool
