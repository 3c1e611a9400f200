// Settings parser on arbitrary text: lines, keys and values, then the number getters.
#include <cstddef>
#include <cstdint>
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
    return 0;
}
