// Requests to the update server and the ordering of build lists.
#include "server/UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "app/Log.h"
#include "server/HTTPRequest.h"

const char* const UpdateServerRequest::DEFAULT_URL = "http://update.tessaro.example/cgi/u";

namespace {

using Parameters = std::map<std::string, std::string>;

std::string serialText(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The body's lines, split at LF with empty lines skipped. CRs are kept.
std::vector<std::string> splitLines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        if (end > start) lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string upToCR(const std::string& text) { return text.substr(0, text.find('\r')); }

// The frame every request shares: the GET, the status check and the "ok" first line. Returns the
// body's lines, or nothing after logging why the request failed.
std::optional<std::vector<std::string>> perform(const char* name, const char* url,
                                                const Parameters& parameters) {
    if (!url) url = UpdateServerRequest::DEFAULT_URL;
    std::optional<HTTPResponse> response;
    try {
        response.emplace(HTTPRequest::GET(url, parameters));
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return std::nullopt;
    }
    if (response->get_status() != 200) {
        if (std::string(name) == "ping") {
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response->get_status()),
                     response->body().c_str());
        } else {
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response->get_status()),
                     response->body().c_str());
        }
        return std::nullopt;
    }
    std::vector<std::string> lines = splitLines(response->body());
    if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response->get_request());
        return std::nullopt;
    }
    return lines;
}

// strtoul over the whole 32-bit range only; a value beyond it is refused rather than cut.
std::optional<uint32_t> toU32(const std::string& text, int base) {
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, base);
    if (errno == ERANGE || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

using VersionKey = std::array<uint8_t, 3>;

// A version's three parts as the devices compare them: each converted like std::stoi and cut to 8 bits
// (so 1.256.0 counts as 1.0.0). Nothing when the text is not three convertible parts.
std::optional<VersionKey> versionKey(const std::string& version) {
    std::vector<std::string> parts = UpdateServerRequest::SplitCorvelVersion(version);
    if (parts.size() != 3) return std::nullopt;
    VersionKey key{};
    try {
        for (size_t i = 0; i < 3; ++i) key[i] = static_cast<uint8_t>(std::stoi(parts[i]) & 0xFF);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return std::nullopt;
    }
    return key;
}

}  // namespace

bool UpdateServerRequest::ping(const char* url) {
    return perform("ping", url, {{"op", "hi"}, {"rv", "2"}}).has_value();
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& fw, const char* url) {
    auto lines = perform("QueryBuild", url, {{"op", "qu"}, {"sn", serialText(serial)}});
    if (!lines) return false;
    if (lines->size() > 1) build = (*lines)[1];
    if (lines->size() > 2) fw = upToCR((*lines)[2]);
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* fw, const char* build, std::string& image,
                                   const char* url, bool no_cal) {
    Parameters parameters{{"bld", build ? build : ""},
                          {"fw", fw ? fw : ""},
                          {"no_cal", no_cal ? "true" : "false"},
                          {"op", "bird"},
                          {"sn", serialText(serial)}};
    auto lines = perform("GetBuild", url, parameters);
    if (!lines) return false;
    image.clear();
    if (lines->size() > 1) image = std::move((*lines)[1]);
    return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, std::map<std::string, std::string>& builds,
                                       const char* url) {
    builds.clear();
    auto lines = perform("GetBuildList", url, {{"op", "builds"}, {"sn", serialText(serial)}});
    if (!lines) return false;
    for (size_t i = 1; i < lines->size(); ++i) {
        const std::string& line = (*lines)[i];
        if (line.size() < 3) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        std::string entry = upToCR(line);
        size_t semicolon = entry.find(';');
        std::string build = entry.substr(0, semicolon);
        if (build.empty()) continue;
        std::string version;
        if (semicolon != std::string::npos)
            version = entry.substr(semicolon + 1, entry.find(';', semicolon + 1) - semicolon - 1);
        auto inserted = builds.emplace(build, version);
        if (inserted.second) {
            Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(), version.c_str());
        }
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serial, uint32_t* build,
                                          const char* url) {
    if (!fingerprint) return false;
    char fp[64];
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
             fingerprint[3]);
    auto lines = perform("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}});
    if (!lines) return false;
    std::optional<uint32_t> newSerial, newBuild;
    if (lines->size() > 1 && !(newSerial = toU32((*lines)[1], 16))) {
        Log::log(DEBUG_ServerComm, "%s: serial number out of range [%.20s]\n", "GetRecoveryInfo",
                 (*lines)[1].c_str());
        return false;
    }
    if (lines->size() > 2 && !(newBuild = toU32((*lines)[2], 0))) {
        Log::log(DEBUG_ServerComm, "%s: build number out of range [%.20s]\n", "GetRecoveryInfo",
                 (*lines)[2].c_str());
        return false;
    }
    if (newSerial && serial) *serial = *newSerial;
    if (newBuild && build) *build = *newBuild;
    auto line = [&lines](size_t i) { return i < lines->size() ? (*lines)[i].c_str() : ""; };
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", line(0), line(1), line(2));
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url) {
    auto lines =
        perform("GetDeviceJWT", url, {{"json", "false"}, {"op", "ent_jwt"}, {"sn", serialText(serial)}});
    if (!lines || lines->size() < 2 || (*lines)[1].size() <= 2) return false;
    const std::string& line = (*lines)[1];
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
    size_t firstDot = line.find('.');
    if (firstDot == std::string::npos) return false;
    size_t secondDot = line.find('.', firstDot + 1);
    if (secondDot == std::string::npos) return false;
    std::string header = line.substr(0, firstDot);
    std::string payload = line.substr(firstDot + 1, secondDot - firstDot - 1);
    std::string signature = upToCR(line.substr(secondDot + 1));
    if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
    token = header + "." + payload + "." + signature;
    return true;
}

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
