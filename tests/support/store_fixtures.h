// Fixtures for tests of firmware images, settings files and the local store.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace store_test {

// A directory under /tmp removed with everything in it when the object goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Builds path with bird-tool from a description text (docs/bird-tool.md); throws on failure.
void MakeBirdImage(const std::string& description, const std::string& path);

// A hand-made image: "bird", the two format bytes, then payload compressed with zlib at `level`
// (0 stores it, so a payload of any shape stays within the reader's expansion limit).
std::vector<uint8_t> BirdBytes(const std::vector<uint8_t>& payload, uint8_t major = 1, uint8_t minor = 1,
                               int level = 9);

// Payload pieces in the image's byte order.
void PutBE32(std::vector<uint8_t>& out, uint32_t value);
void PutBlock(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& data, uint8_t flags = 0);

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
// Names in a directory, sorted, "." and ".." left out.
std::vector<std::string> ListNames(const std::string& directory);
// Temporary files a writer of the store left in a directory (hidden, with ".tmp-" in the name).
std::vector<std::string> TemporaryLeftovers(const std::string& directory);

// Sends the debug log to a temporary file for the object's life, with the given packages on.
class LogCapture {
  public:
    explicit LogCapture(unsigned packages);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const;

  private:
    FILE* file_;
    FILE* previousOutput_;
    unsigned previousMask_;
};

// Lowers the file-size limit (standing in for a full disk) and ignores SIGXFSZ
// while alive, so a write past `bytes` fails with an error instead of killing
// the test; both are restored on destruction, even when an assertion fails.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved_;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    struct rlimit saved_{};
    sighandler_t oldHandler_ = SIG_DFL;
};

}  // namespace store_test
