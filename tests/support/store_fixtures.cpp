/*
 * Helpers that build firmware-image bytes and files on disk, inspect directories and redirect the
 * debug log. BirdBytes puts a six-byte header before a zlib stream, and PutBE32 and PutBlock build
 * the payload that goes into it. MakeBirdImage writes a description file beside the target, runs
 * bird-tool on it and removes the description again. LogCapture swaps Log's output and package
 * mask for its lifetime and puts the previous ones back on destruction, so captures that overlap
 * must end in the reverse order of their creation.
 */
#include "store_fixtures.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app_process.h"
#include "output/Log.h"

namespace store_test {

// mkdtemp replaces the XXXXXX in pattern in place, so afterwards pattern holds the name of the
// directory it created.
ScratchDir::ScratchDir() {
    char pattern[] = "/tmp/store-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// The error code is ignored so the destructor never throws; a directory that cannot be removed is
// left behind.
ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// The description is removed once bird-tool has run, whatever its status, so it does not remain
// beside a failed image.
void MakeBirdImage(const std::string& description, const std::string& path) {
    std::string descriptionPath = path + ".description";
    WriteText(descriptionPath, description);
    ProcessResult run =
        RunProcess(std::string(UPDATER_BIN_DIR) + "/bird-tool", {"build", descriptionPath, path});
    std::filesystem::remove(descriptionPath);
    if (run.status != 0) throw std::runtime_error("bird-tool failed: " + run.err);
}

std::vector<uint8_t> BirdBytes(const std::vector<uint8_t>& payload, uint8_t major, uint8_t minor, int level) {
    // compressBound is the largest size compress2 can produce; compress2 then sets length to the
    // actual compressed size, which sizes the file.
    uLongf length = compressBound(static_cast<uLong>(payload.size()));
    std::vector<uint8_t> stream(length);
    if (compress2(stream.data(), &length, payload.data(), static_cast<uLong>(payload.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    // The header is written over the front of a buffer sized once (and GCC 12 warns falsely on inserts).
    std::vector<uint8_t> file(6 + length);
    // E.g. major 1 and minor 1 give 'b' 'i' 'r' 'd' 1 1, followed by the length compressed bytes.
    const uint8_t header[] = {'b', 'i', 'r', 'd', major, minor};
    std::copy(header, header + 6, file.begin());
    std::copy(stream.begin(), stream.begin() + static_cast<long>(length), file.begin() + 6);
    return file;
}

// Most significant byte first: 0x01020304 appends 01 02 03 04.
void PutBE32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The first byte holds flags in the top three bits and type in the low five, e.g. type 2 with
// flags 1 gives 0x22; then the data length as four big-endian bytes, then the data.
void PutBlock(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& data, uint8_t flags) {
    out.push_back(static_cast<uint8_t>((flags << 5) | type));
    PutBE32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // trunc drops any earlier content; the stream is checked after the write, so a failed open or
    // a failed write both throw.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteText(const std::string& path, const std::string& text) {
    WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A missing or unreadable file gives an empty string, since the failed stream yields no
// characters.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing directory gives an empty list: with the error code form the iterator starts at its
// end.
std::vector<std::string> ListNames(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> TemporaryLeftovers(const std::string& directory) {
    std::vector<std::string> names = ListNames(directory);
    // Keeps only names that start with '.' and contain ".tmp-": ".settings.tmp-3f" stays,
    // "settings.tmp-3f" and "" are dropped.
    std::erase_if(names, [](const std::string& name) {
        return name.empty() || name[0] != '.' || name.find(".tmp-") == std::string::npos;
    });
    return names;
}

// The previous output and mask are read before they are replaced so the destructor can restore
// them; file_ is null when tmpfile fails, and text then returns "".
LogCapture::LogCapture(unsigned packages)
    : file_(tmpfile()), previousOutput_(Log::fh.load()), previousMask_(Log::package_bitmask.load()) {
    Log::SetOutput(file_);
    Log::package_bitmask = packages;
}

LogCapture::~LogCapture() {
    Log::SetOutput(previousOutput_);
    Log::package_bitmask = previousMask_;
    if (file_ != nullptr) fclose(file_);
}

// Flushes so still-buffered lines are included, reads from the start, then seeks back to the end
// so later log output is appended after what was there.
std::string LogCapture::text() const {
    if (file_ == nullptr) return "";
    fflush(file_);
    std::string result;
    rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0) result.append(buffer, n);
    fseek(file_, 0, SEEK_END);
    return result;
}

}  // namespace store_test
