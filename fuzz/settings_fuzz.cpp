// Settings parser on arbitrary text: lines, keys and values, then the number getters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/KeyValueStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KeyValueStore store;
    store.LoadFromMemory(reinterpret_cast<const char*>(data), size);
    // A copy: the getters below add entries while we walk.
    const auto entries = store.Entries();
    for (const auto& entry : entries) {
        const char* key = entry.first.c_str();
        store.GetInt(key, 0);
        store.GetHex(key, 0);
        store.GetDouble(key, 0);
        store.GetBOOL(key, false);
        store.GetString(key, nullptr);
    }
    std::string key, value;
    KeyValueStore::ParseLine(reinterpret_cast<const char*>(data), size, key, value);

    // Whatever Add accepts is one line: no value injects another entry.
    const size_t half = size / 2;
    std::string newKey(reinterpret_cast<const char*>(data), half);
    std::string newValue(reinterpret_cast<const char*>(data) + half, size - half);
    KeyValueStore added;
    if (added.Add(newKey.c_str(), newValue)) {
        std::string line = std::string(newKey.c_str()) + "=" + newValue + "\n";
        KeyValueStore reread;
        reread.LoadFromMemory(line.data(), line.size());
        if (reread.Entries().size() > 1 || line.find('\n') != line.size() - 1) abort();
    }
    return 0;
}
