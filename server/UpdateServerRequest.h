// The update server's query interface: one HTTP GET per question, answers turned into typed results.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class ImageAnswerDecoder;

// Why a request failed, as data: the HTTP status of an answer other than 200, or the transport's reason
// ("connection refused", an exceeded bound), or what was wrong with the answer; and the URL.
struct ServerFailure {
    long status = 0;
    std::string reason;
    std::string url;
    // One line for the user: "HTTP 404: URL", "connection refused: URL".
    std::string Describe() const;
};

class UpdateServerRequest {
  public:
    // Every request takes the base URL (null means the built-in default server) after its own arguments
    // (GetBuild has its no-calibration flag after it), then an optional failure record. True only for a
    // 200 answer whose first line starts with "ok" and whose body has what the operation needs; outputs
    // are written only then. On false, `failure` (when given) says why.
    static bool ping(const char* url, ServerFailure* failure = nullptr);
    static bool QueryBuild(uint32_t serial, std::string& build, std::string& fw, const char* url,
                           ServerFailure* failure = nullptr);
    static bool GetBuild(uint32_t serial, const char* fw, const char* build, std::string& image,
                         const char* url, bool no_cal, ServerFailure* failure = nullptr);
    // GetBuild with the image line decoded from Base64 as the answer arrives; on true, `image` says
    // whether the answer held a well-formed image line and holds its bytes.
    static bool GetBuildDecoded(uint32_t serial, const char* fw, const char* build, ImageAnswerDecoder& image,
                                const char* url, bool no_cal, ServerFailure* failure = nullptr);
    static bool GetBuildList(uint32_t serial, std::map<std::string, std::string>& builds, const char* url,
                             ServerFailure* failure = nullptr);
    static bool GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serial, uint32_t* build,
                                const char* url, ServerFailure* failure = nullptr);
    static bool GetDeviceJWT(uint32_t serial, std::string& token, const char* url,
                             ServerFailure* failure = nullptr);

    // (build, version) pairs, newest version first. Entries whose version is not three numeric parts go
    // last, in build-text order, so the order is total and stable whatever the server sent.
    static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
        const std::map<std::string, std::string>& builds);
    // The three dot-separated parts of a version text, or an empty vector.
    static std::vector<std::string> SplitCorvelVersion(const std::string& version);
};
