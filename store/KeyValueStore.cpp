#include "store/KeyValueStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include "output/Log.h"
#include "output/TextFormat.h"
#include "store/AtomicFileWriter.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

// Lines this short (line end included) cannot hold an entry worth keeping.
constexpr size_t kShortestLine = 2;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// ctime text of the current local time, without its newline.
std::string timeText() {
    time_t now = time(nullptr);
    char text[64] = "";
    if (ctime_r(&now, text) == nullptr) return "";
    std::string result(text);
    while (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Reads a settings file whole. Only a regular file is read: a symbolic link (O_NOFOLLOW) or a FIFO
// (opened without blocking, then refused by its type) could make the tool read or hang on
// something that is not the device's history. False with errno in `error` otherwise.
bool readSettingsFile(const std::string& path, std::string& text, int& error) {
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = errno != 0 ? errno : EIO;
        return false;
    }
    struct stat info {};
    error = 0;
    if (fstat(fd, &info) != 0)
        error = errno;
    else if (!S_ISREG(info.st_mode))
        error = EINVAL;
    else if (static_cast<uint64_t>(info.st_size) > KeyValueStore::MAX_FILE_SIZE)
        error = EFBIG;
    char buffer[4096];
    while (error == 0) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > KeyValueStore::MAX_FILE_SIZE) error = EFBIG;
    }
    close(fd);
    return error == 0;
}

std::string readProblem(int error) {
    switch (error) {
        case ELOOP:
            return "a symbolic link (or a loop of them), not a settings file";
        case EINVAL:
            return "not a regular file";
        case EFBIG:
            return "larger than " + std::to_string(KeyValueStore::MAX_FILE_SIZE) + " bytes";
        default:
            return strerror(error);
    }
}

// An advisory lock on the folder of a settings file, held for one read-modify-write. The folder is
// locked rather than the file, because every save replaces the file by a new one.
class FolderLock {
  public:
    explicit FolderLock(const std::string& file) {
        const size_t slash = file.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : file.substr(0, slash);
        fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;  // no folder: nothing to lock, and the write will fail on its own
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(KeyValueStore::LOCK_WAIT_MS);
        while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                busy_ = errno == EWOULDBLOCK;
                error_ = errno;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // True when the lock could not be had in time (another run holds it).
    bool Busy() const { return busy_; }
    int Error() const { return error_; }

  private:
    int fd_ = -1;
    bool busy_ = false;
    int error_ = 0;
};

}  // namespace

KeyValueStore::KeyValueStore(const char* filename) {
    if (filename != nullptr) Load(filename);
}

const char* KeyValueStore::operator[](const char* key) const {
    auto it = entries_.find(orEmpty(key));
    return it == entries_.end() ? nullptr : it->second.c_str();
}

std::string& KeyValueStore::Lookup(const char* key) { return entries_[orEmpty(key)]; }

int KeyValueStore::GetInt(const char* key, int defaultValue) {
    const std::string& value = Lookup(key);
    return value.empty() ? defaultValue : static_cast<int>(strtol(value.c_str(), nullptr, 10));
}

uint32_t KeyValueStore::GetHex(const char* key, uint32_t defaultValue) {
    const std::string& value = Lookup(key);
    return value.empty() ? defaultValue : static_cast<uint32_t>(strtol(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue) {
    const std::string& value = Lookup(key);
    return value.empty() ? defaultValue : strtol(value.c_str(), nullptr, 10) != 0;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue) {
    const std::string& value = Lookup(key);
    return value.empty() ? defaultValue : strtod(value.c_str(), nullptr);
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const {
    const char* value = (*this)[key];
    return value != nullptr ? value : orEmpty(defaultValue);
}

std::string KeyValueStore::EntryProblem(const std::string& key, const std::string& value) {
    auto hasLineBreak = [](const std::string& text) {
        return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
    };
    if (hasLineBreak(key) || hasLineBreak(value)) return "a line break or NUL in the entry";
    if (key.find('=') != std::string::npos) return "\"=\" in the key";
    if (!key.empty() && key[0] == '#') return "a key that reads as a comment";
    // key "=" value and the line end must fit the reader's buffer with its NUL.
    if (key.size() + value.size() + 2 > LINE_BUFFER_SIZE - 1) return "an entry too long for one line";
    return {};
}

bool KeyValueStore::Store(const char* key, const std::string& value) {
    std::string problem = EntryProblem(orEmpty(key), value);
    if (!problem.empty()) {
        Log::log(DEBUG_Attributes, "Attibutes: refusing to store key '%.40s': %s\n", orEmpty(key),
                 problem.c_str());
        return false;
    }
    std::string& current = Lookup(key);
    if (current != value) {
        current = value;
        modified_ = true;
        changed_.insert(orEmpty(key));
    }
    return true;
}

bool KeyValueStore::Add(const char* key, int value) { return Store(key, TextFormat("%d", value)); }
bool KeyValueStore::Add(const char* key, double value) { return Store(key, TextFormat("%f", value)); }
bool KeyValueStore::Add(const char* key, const char* value) { return Store(key, orEmpty(value)); }
bool KeyValueStore::Add(const char* key, const std::string& value) { return Store(key, value); }
bool KeyValueStore::AddHex(const char* key, uint32_t value) {
    return Store(key, TextFormat("0x%08X", value));
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    for (const auto& [key, value] : other.entries_) {
        entries_[key] = value;
        changed_.insert(key);
        modified_ = true;
    }
    return true;
}

bool KeyValueStore::Clear() {
    entries_.clear();
    changed_.clear();
    cleared_ = true;
    modified_ = true;
    return true;
}

bool KeyValueStore::ParseLine(const char* line, size_t length, std::string& key, std::string& value) {
    if (line == nullptr) return false;
    // The text ends at the line's first NUL, as the written "%s=%s" lines would.
    std::string_view text(line, strnlen(line, length));
    if (text.size() <= kShortestLine || text.front() == '#') return false;
    size_t equals = text.find('=');
    // Without "=" the line names nothing to store; it is skipped.
    if (equals == std::string_view::npos) return false;
    key = std::string(trim(text.substr(0, equals)));
    value = std::string(trim(text.substr(equals + 1)));
    return true;
}

void KeyValueStore::ApplyLine(const char* line, size_t length) {
    std::string key, value;
    if (ParseLine(line, length, key, value)) entries_[key] = std::move(value);
}

void KeyValueStore::Load(const char* filename) {
    if (filename == nullptr) return;
    std::string text;
    int error = 0;
    const bool read = readSettingsFile(filename, text, error);
    if (!read) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", filename,
                 error);
        // Only a file that is not there is made anew; one that exists but cannot be read (permissions,
        // I/O error, not a regular file) holds the device's history or is not ours to replace.
        if (error == ENOENT || error == ENOTDIR) {
            Add(KEY_CREATED_TIME, timeText());
            Save(filename);
        } else {
            unreadable_ = filename;
            readError_ = error;
        }
    }
    filename_ = filename;
    modified_ = false;
    if (read) LoadFromMemory(text.data(), text.size());
}

void KeyValueStore::LoadFromMemory(const char* text, size_t length) {
    if (text == nullptr) return;
    size_t start = 0;
    while (start < length) {
        const void* newline = memchr(text + start, '\n', length - start);
        size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - text) + 1 : length;
        // The same limit as the line buffer; a line that does not fit is skipped, and the lines after
        // it still count, so a rewrite never drops them.
        const bool fits = end - start < LINE_BUFFER_SIZE - 1 ||
                          (end - start == LINE_BUFFER_SIZE - 1 && text[end - 1] == '\n');
        if (fits)
            ApplyLine(text + start, end - start);
        else
            Log::log(DEBUG_Attributes, "Attibutes: skipping a line of %zu bytes\n", end - start);
        start = end;
    }
}

void KeyValueStore::Save(const char* filename) {
    if (filename != nullptr) {
        filename_ = filename;
    } else if (filename_.empty()) {
        filename_ = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 filename_.c_str());
    }
    saveProblem_.clear();
    if (!unreadable_.empty() && unreadable_ == filename_) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - not replacing unreadable attributes file: '%s' (%d)\n",
                 filename_.c_str(), readError_);
        saveProblem_ = "not replaced: " + readProblem(readError_);
        return;
    }

    FolderLock lock(filename_);
    if (lock.Busy()) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - attributes file locked by another run: '%s'\n",
                 filename_.c_str());
        saveProblem_ = "locked by another run for more than " + std::to_string(LOCK_WAIT_MS / 1000) + " s";
        return;
    }
    // What another run saved since this store was loaded stays; the entries changed here win.
    std::string text;
    int error = 0;
    std::map<std::string, std::string> merged;
    if (readSettingsFile(filename_, text, error)) {
        KeyValueStore current;
        current.LoadFromMemory(text.data(), text.size());
        merged = std::move(current.entries_);
    } else if (error != ENOENT && error != ENOTDIR) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - not replacing unreadable attributes file: '%s' (%d)\n",
                 filename_.c_str(), error);
        saveProblem_ = "not replaced: " + readProblem(error);
        return;
    }
    if (cleared_) merged.clear();
    for (const auto& [key, value] : entries_)
        if (changed_.count(key) != 0 || merged.count(key) == 0) merged[key] = value;
    if (modified_) {
        // Kept in memory even when the write fails, as the time of the change.
        entries_[KEY_UPDATED_TIME] = timeText();
        merged[KEY_UPDATED_TIME] = entries_[KEY_UPDATED_TIME];
    }

    text.clear();
    for (const auto& [key, value] : merged) text += key + "=" + value + "\n";

    AtomicFileWriter writer(filename_);
    if (!writer.Ok()) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 filename_.c_str(), writer.Error());
        saveProblem_ = strerror(writer.Error());
        return;
    }
    if (!writer.Write(text.data(), text.size()) || !writer.Commit()) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
                 filename_.c_str(), writer.Error());
        saveProblem_ = strerror(writer.Error());
        return;
    }
    entries_ = std::move(merged);
    changed_.clear();
    cleared_ = false;
    modified_ = false;
}
