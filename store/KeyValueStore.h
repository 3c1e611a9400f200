// One settings file in memory: key=value lines, keys kept in byte order, stamped with
// its creation and last-update times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

class KeyValueStore {
  public:
    static const char* const DEFAULT_FILENAME;
    static const char* const KEY_CREATED_TIME;
    static const char* const KEY_UPDATED_TIME;
    // Lines are read into a buffer of this size, line end included. A longer line is skipped (the
    // lines after it still count), and no entry is stored that would write such a line.
    static constexpr size_t LINE_BUFFER_SIZE = 2048;
    // A settings file larger than this is not read (nor replaced).
    static constexpr size_t MAX_FILE_SIZE = 1 << 20;
    // How long Save waits for another run's save of the same folder to finish.
    static constexpr int LOCK_WAIT_MS = 10000;

    // With a name, loads that file (creating it when missing).
    explicit KeyValueStore(const char* filename = nullptr);

    // The stored value, or null when the key is absent; never adds an entry.
    const char* operator[](const char* key) const;

    // The number getters add an absent key with an empty value (left unmodified) and return the default.
    int GetInt(const char* key, int defaultValue);
    uint32_t GetHex(const char* key, uint32_t defaultValue);
    bool GetBOOL(const char* key, bool defaultValue);
    double GetDouble(const char* key, double defaultValue);
    // The stored value even when empty; otherwise the default ("" for null). Never adds an entry.
    std::string GetString(const char* key, const char* defaultValue) const;

    // Every Add refuses (false, nothing stored) a key or value with CR, LF or NUL, a key with "=" or
    // a leading "#", and an entry whose line would be longer than LINE_BUFFER_SIZE - 1: each would
    // read back as something else.
    bool Add(const char* key, int value);
    bool Add(const char* key, double value);
    bool Add(const char* key, const char* value);
    bool Add(const char* key, const std::string& value);
    bool AddHex(const char* key, uint32_t value);
    bool Add(const KeyValueStore& other);
    bool Clear();

    // Merges the file into the entries; a missing file is created with KEY_CREATED_TIME. A file that
    // exists but cannot be opened, or is a symbolic link, a FIFO or anything but a regular file, is
    // kept: ReadError() gives the errno (ELOOP for a link, EINVAL for another kind, EFBIG for a file
    // over MAX_FILE_SIZE) and Save refuses to replace it.
    void Load(const char* filename);
    // Merges settings text already in memory, line by line as Load reads a file.
    void LoadFromMemory(const char* text, size_t length);
    // Writes every entry, replacing the file in one step; stamps KEY_UPDATED_TIME when modified.
    // Never replaces a file Load could not read (the store stays modified). Under an advisory lock
    // (flock on the file's folder) the file is read again and the entries this store changed are
    // written over what is there, so a save by another run in between keeps its keys.
    void Save(const char* filename = nullptr);
    // errno of the failed open of an existing file by Load, else 0.
    int ReadError() const { return readError_; }
    // Why the last Save did not write, in words; empty after a successful one.
    const std::string& SaveProblem() const { return saveProblem_; }

    const std::string& FileName() const { return filename_; }
    bool IsModified() const { return modified_; }
    const std::map<std::string, std::string>& Entries() const { return entries_; }

    // Splits one line as read (line end included). False for a line that carries no entry:
    // too short, a comment, or without "=".
    static bool ParseLine(const char* line, size_t length, std::string& key, std::string& value);
    // Why key=value cannot be stored (see Add); empty when it can.
    static std::string EntryProblem(const std::string& key, const std::string& value);

  private:
    void ApplyLine(const char* line, size_t length);
    std::string& Lookup(const char* key);
    bool Store(const char* key, const std::string& value);

    std::string filename_;
    std::map<std::string, std::string> entries_;
    bool modified_ = false;
    std::string unreadable_;
    int readError_ = 0;
    // Keys changed since the last save, and whether Clear ran: what Save writes over the file.
    std::set<std::string> changed_;
    bool cleared_ = false;
    std::string saveProblem_;
};
