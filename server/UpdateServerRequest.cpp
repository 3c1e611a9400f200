// Requests to the update server and the ordering of build lists.
#include "server/UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

namespace {

using VersionKey = std::array<uint8_t, 3>;

// A version's three parts as the devices compare them: each converted like std::stoi and cut to 8 bits
// (so 1.256.0 counts as 1.0.0). Nothing when the text is not three convertible parts.
std::optional<VersionKey> versionKey(const std::string& version) {
    std::vector<std::string> parts = UpdateServerRequest::SplitCorvelVersion(version);
    if (parts.size() != 3) return std::nullopt;
    VersionKey key{};
    try {
        for (size_t i = 0; i < 3; ++i) key[i] = static_cast<uint8_t>(std::stoi(parts[i]) & 0xFF);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return key;
}

}  // namespace

std::vector<std::string> UpdateServerRequest::SplitCorvelVersion(const std::string& version) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
    // Keys are computed once; a malformed version sorts after every well-formed one, which keeps the
    // comparison a strict weak ordering (treating it as equal to everything would not be).
    struct Entry {
        std::optional<VersionKey> key;
        const std::pair<const std::string, std::string>* pair;
    };
    std::vector<Entry> entries;
    entries.reserve(builds.size());
    for (const auto& pair : builds) entries.push_back({versionKey(pair.second), &pair});

    std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        if (!x.key || !y.key) return x.key.has_value() && !y.key.has_value();
        return *x.key > *y.key;  // newest first
    });

    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(entries.size());
    for (const Entry& e : entries) sorted.emplace_back(e.pair->first, e.pair->second);
    return sorted;
}
