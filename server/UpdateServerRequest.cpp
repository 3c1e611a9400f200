// Requests to the update server and the ordering of build lists.
#include "server/UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "output/Log.h"
#include "server/ServerDefaults.h"
#include "server/HTTPRequest.h"
#include "server/UpdateServerResponse.h"

namespace {

using Parameters = std::map<std::string, std::string>;

std::string serialText(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The frame every request shares: the GET, the status check and the "ok" first line. Returns the
// body's lines, or nothing after logging why the request failed.
std::optional<std::vector<std::string>> perform(const char* name, const char* url,
                                                const Parameters& parameters) {
    std::string defaultUrl;
    if (!url) {
        defaultUrl = DefaultServerUrl();
        url = defaultUrl.c_str();
    }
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
    std::vector<std::string> lines = UpdateServerResponse::SplitLines(response->body());
    if (!UpdateServerResponse::IsOk(lines)) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response->get_request());
        return std::nullopt;
    }
    return lines;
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
    auto answer = UpdateServerResponse::ParseQueryBuild(*lines);
    if (answer.build) build = *answer.build;
    if (answer.fw) fw = *answer.fw;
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
    image = UpdateServerResponse::ParseImage(*lines);
    return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, std::map<std::string, std::string>& builds,
                                       const char* url) {
    builds.clear();
    auto lines = perform("GetBuildList", url, {{"op", "builds"}, {"sn", serialText(serial)}});
    if (!lines) return false;
    UpdateServerResponse::ParseBuildList(*lines, builds);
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
    auto line = [&lines](size_t i) { return i < lines->size() ? (*lines)[i].c_str() : ""; };
    auto answer = UpdateServerResponse::ParseRecoveryInfo(*lines);
    if (!answer.valid) {
        Log::log(DEBUG_ServerComm, "%s: number out of range [%.20s][%.20s]\n", "GetRecoveryInfo", line(1),
                 line(2));
        return false;
    }
    if (answer.serial && serial) *serial = *answer.serial;
    if (answer.build && build) *build = *answer.build;
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", line(0), line(1), line(2));
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url) {
    auto lines =
        perform("GetDeviceJWT", url, {{"json", "false"}, {"op", "ent_jwt"}, {"sn", serialText(serial)}});
    if (!lines) return false;
    auto parsed = UpdateServerResponse::ParseDeviceJWT(*lines);
    if (!parsed) return false;
    token = *parsed;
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
