#include "store/KeyValueStore.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "output/Log.h"
#include "common/base/cvFile.h"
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

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char text[64];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof text) return text;
    std::string wide(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
    va_start(args, fmt);
    vsnprintf(wide.data(), wide.size(), fmt, args);
    va_end(args);
    wide.pop_back();
    return wide;
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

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

bool KeyValueStore::Store(const char* key, const std::string& value) {
    std::string& current = Lookup(key);
    if (current != value) {
        current = value;
        modified_ = true;
    }
    return true;
}

bool KeyValueStore::Add(const char* key, int value) { return Store(key, format("%d", value)); }
bool KeyValueStore::Add(const char* key, double value) { return Store(key, format("%f", value)); }
bool KeyValueStore::Add(const char* key, const char* value) { return Store(key, orEmpty(value)); }
bool KeyValueStore::Add(const char* key, const std::string& value) { return Store(key, value); }
bool KeyValueStore::AddHex(const char* key, uint32_t value) { return Store(key, format("0x%08X", value)); }

bool KeyValueStore::Add(const KeyValueStore& other) {
    for (const auto& [key, value] : other.entries_) {
        entries_[key] = value;
        modified_ = true;
    }
    return true;
}

bool KeyValueStore::Clear() {
    entries_.clear();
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
    errno = 0;
    cvFile* file = cvFile_Open(filename, cvFileMode_Read);
    if (file == nullptr) {
        const int error = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", filename,
                 error);
        // Only a file that is not there is made anew; one that exists but cannot be read (permissions,
        // I/O error) holds the device's history and must not be replaced by an empty one.
        if (error == ENOENT || error == ENOTDIR) {
            Add(KEY_CREATED_TIME, timeText());
            Save(filename);
        } else {
            unreadable_ = filename;
            readError_ = error != 0 ? error : EIO;
        }
    }
    filename_ = filename;
    modified_ = false;
    if (file == nullptr) return;

    char line[LINE_BUFFER_SIZE];
    size_t length = 0;
    // Stops at the end, at a read error, or at a line too long for the buffer.
    while (cvFile_ReadLine(file, line, sizeof line, &length) == cvErrNone) ApplyLine(line, length);
    cvFile_Close(&file);
}

void KeyValueStore::LoadFromMemory(const char* text, size_t length) {
    if (text == nullptr) return;
    size_t start = 0;
    while (start < length) {
        const void* newline = memchr(text + start, '\n', length - start);
        size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - text) + 1 : length;
        // The same limit as the file reader: a line that does not fit ends the reading.
        if (end - start > LINE_BUFFER_SIZE - 1 ||
            (end - start == LINE_BUFFER_SIZE - 1 && text[end - 1] != '\n'))
            break;
        ApplyLine(text + start, end - start);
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
    if (!unreadable_.empty() && unreadable_ == filename_) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - not replacing unreadable attributes file: '%s' (%d)\n",
                 filename_.c_str(), readError_);
        return;
    }
    if (modified_) entries_[KEY_UPDATED_TIME] = timeText();

    std::string text;
    for (const auto& [key, value] : entries_) text += key + "=" + value + "\n";

    AtomicFileWriter writer(filename_);
    if (!writer.Ok()) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 filename_.c_str(), writer.Error());
        return;
    }
    if (!writer.Write(text.data(), text.size()) || !writer.Commit()) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
                 filename_.c_str(), writer.Error());
        return;
    }
    modified_ = false;
}
