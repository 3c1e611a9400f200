// The update server's query interface: one HTTP GET per question, answers turned into typed results.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class UpdateServerRequest {
  public:
    // Every request takes the base URL last (GetBuild has one more argument after it); null means the
    // built-in default server. True only for a 200 answer whose first line starts with "ok" and whose
    // body has what the operation needs; outputs are written only then.
    static bool ping(const char* url);
    static bool QueryBuild(uint32_t serial, std::string& build, std::string& fw, const char* url);
    static bool GetBuild(uint32_t serial, const char* fw, const char* build, std::string& image,
                         const char* url, bool no_cal);
    static bool GetBuildList(uint32_t serial, std::map<std::string, std::string>& builds, const char* url);
    static bool GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serial, uint32_t* build,
                                const char* url);
    static bool GetDeviceJWT(uint32_t serial, std::string& token, const char* url);

    // (build, version) pairs, newest version first. Entries whose version is not three numeric parts go
    // last, in build-text order, so the order is total and stable whatever the server sent.
    static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
        const std::map<std::string, std::string>& builds);
    // The three dot-separated parts of a version text, or an empty vector.
    static std::vector<std::string> SplitCorvelVersion(const std::string& version);
};
