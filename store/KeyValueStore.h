// One settings file in memory: key=value lines, keys kept in byte order, stamped with
// its creation and last-update times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class KeyValueStore {
  public:
    static const char* const DEFAULT_FILENAME;
    static const char* const KEY_CREATED_TIME;
    static const char* const KEY_UPDATED_TIME;
    // Lines are read into a buffer of this size, line end included.
    static constexpr size_t LINE_BUFFER_SIZE = 2048;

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

    bool Add(const char* key, int value);
    bool Add(const char* key, double value);
    bool Add(const char* key, const char* value);
    bool Add(const char* key, const std::string& value);
    bool AddHex(const char* key, uint32_t value);
    bool Add(const KeyValueStore& other);
    bool Clear();

    // Merges the file into the entries; a missing file is created with KEY_CREATED_TIME. A file that
    // exists but cannot be opened is kept: ReadError() gives the errno and Save refuses to replace it.
    void Load(const char* filename);
    // Merges settings text already in memory, line by line as Load reads a file.
    void LoadFromMemory(const char* text, size_t length);
    // Writes every entry, replacing the file in one step; stamps KEY_UPDATED_TIME when modified.
    // Never replaces a file Load could not read (the store stays modified).
    void Save(const char* filename = nullptr);
    // errno of the failed open of an existing file by Load, else 0.
    int ReadError() const { return readError_; }

    const std::string& FileName() const { return filename_; }
    bool IsModified() const { return modified_; }
    const std::map<std::string, std::string>& Entries() const { return entries_; }

    // Splits one line as read (line end included). False for a line that carries no entry:
    // too short, a comment, or without "=".
    static bool ParseLine(const char* line, size_t length, std::string& key, std::string& value);

  private:
    void ApplyLine(const char* line, size_t length);
    std::string& Lookup(const char* key);
    bool Store(const char* key, const std::string& value);

    std::string filename_;
    std::map<std::string, std::string> entries_;
    bool modified_ = false;
    std::string unreadable_;
    int readError_ = 0;
};
