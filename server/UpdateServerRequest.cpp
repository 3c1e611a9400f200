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
#include "server/ImageAnswer.h"
#include "server/ServerText.h"
#include "server/UpdateServerResponse.h"

namespace {

using Parameters = std::map<std::string, std::string>;

// Eight upper-case hex digits, zero-padded, so serial 0x1A2B is sent as "00001A2B"; the buffer
// holds exactly those eight and the terminator.
std::string serialText(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The most of a refused answer's body the debug log shows.
constexpr int kLoggedBody = 200;

// Writes a record only when the caller asked for one; a status of 0 means no HTTP answer was
// judged, so Describe falls back to the reason.
void fail(ServerFailure* failure, long status, std::string reason, std::string url) {
    if (failure == nullptr) return;
    failure->status = status;
    failure->reason = std::move(reason);
    failure->url = std::move(url);
}

// The frame every request shares: the GET, the status check and the "ok" first line. Returns the
// answer, or nothing after logging why the request failed.
std::optional<HTTPResponse> perform(const char* name, const char* url, const Parameters& parameters,
                                    ServerFailure* failure, HTTPRequest::Kind kind = HTTPRequest::Kind::Small,
                                    ImageAnswerDecoder* image = nullptr) {
    // Declared outside the if so the string, and with it the pointer stored in url, lives until
    // the request is done.
    std::string defaultUrl;
    if (!url) {
        defaultUrl = DefaultServerUrl();
        url = defaultUrl.c_str();
    }
    // An optional so the response can be built inside the try and still be returned after it.
    std::optional<HTTPResponse> response;
    try {
        response.emplace(HTTPRequest::GET(url, parameters, kind, image));
    } catch (const HTTPError& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        fail(failure, 0, e.what(), e.url());
        return std::nullopt;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        fail(failure, 0, e.what(), HTTPRequest::BuildURL(url, parameters));
        return std::nullopt;
    }
    // A non-200 body is cut to kLoggedBody characters and made printable before it is logged, so a
    // long error page cannot flood the log or write control bytes into it.
    if (response->get_status() != 200) {
        std::string body = PrintableServerText(std::string_view(response->body()).substr(0, kLoggedBody));
        if (std::string(name) == "ping") {
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response->get_status()),
                     body.c_str());
        } else {
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response->get_status()),
                     body.c_str());
        }
        // The status is kept so Describe reads "HTTP <status>", with an empty reason.
        fail(failure, static_cast<long>(response->get_status()), "", response->get_request());
        return std::nullopt;
    }
    // A streamed answer went into the decoder and left no body, so the decoder is finished first
    // and its own first-line check replaces IsOk; image is dereferenced here, so streaming relies
    // on a decoder having been passed.
    if (response->streaming()) image->Finish();
    const bool ok = response->streaming() ? image->FirstLineOk() : UpdateServerResponse::IsOk(response->body());
    // A 200 answer whose first line does not start with "ok" is still a failure.
    if (!ok) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response->get_request());
        fail(failure, 0, "the answer does not start with \"ok\"", response->get_request());
        return std::nullopt;
    }
    return response;
}

using VersionKey = std::array<uint8_t, 3>;

// A version's three parts as the devices compare them: each converted like std::stoi and cut to 8 bits
// (so 1.256.0 counts as 1.0.0). Nothing when the text is not three convertible parts.
std::optional<VersionKey> versionKey(const std::string& version) {
    std::vector<std::string> parts = UpdateServerRequest::SplitCorvelVersion(version);
    if (parts.size() != 3) return std::nullopt;
    VersionKey key{};
    try {
        // stoi throws on a part with no leading number ("" or "x") and on one beyond int, and
        // reads only the leading digits ("3abc" gives 3); the mask keeps the low byte, so 258
        // gives 2 and -1 gives 255.
        for (size_t i = 0; i < 3; ++i) key[i] = static_cast<uint8_t>(std::stoi(parts[i]) & 0xFF);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return std::nullopt;
    }
    return key;
}

}  // namespace

// A status wins over the reason: 404 gives "HTTP 404: <url>"; status 0 with an empty reason gives
// "request failed: <url>".
std::string ServerFailure::Describe() const {
    std::string what = status != 0 ? "HTTP " + std::to_string(status) : reason;
    if (what.empty()) what = "request failed";
    return what + ": " + PrintableServerText(url);
}

bool UpdateServerRequest::ping(const char* url, ServerFailure* failure) {
    // Success needs only a 200 answer whose first line starts with "ok"; no other line is read.
    return perform("ping", url, {{"op", "hi"}, {"rv", "2"}}, failure).has_value();
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& fw, const char* url,
                                     ServerFailure* failure) {
    auto response = perform("QueryBuild", url, {{"op", "qu"}, {"sn", serialText(serial)}}, failure);
    if (!response) return false;
    auto answer = UpdateServerResponse::ParseQueryBuild(response->body());
    if (answer.build) build = *answer.build;
    if (answer.fw) fw = *answer.fw;
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* fw, const char* build, std::string& image,
                                   const char* url, bool no_cal, ServerFailure* failure) {
    // Null fw or build are sent as empty values; the map orders the parameters by key.
    Parameters parameters{{"bld", build ? build : ""},
                          {"fw", fw ? fw : ""},
                          {"no_cal", no_cal ? "true" : "false"},
                          {"op", "bird"},
                          {"sn", serialText(serial)}};
    auto response = perform("GetBuild", url, parameters, failure, HTTPRequest::Kind::Download);
    if (!response) return false;
    image = UpdateServerResponse::ParseImage(response->body());
    return true;
}

bool UpdateServerRequest::GetBuildDecoded(uint32_t serial, const char* fw, const char* build,
                                          ImageAnswerDecoder& image, const char* url, bool no_cal,
                                          ServerFailure* failure) {
    Parameters parameters{{"bld", build ? build : ""},
                          {"fw", fw ? fw : ""},
                          {"no_cal", no_cal ? "true" : "false"},
                          {"op", "bird"},
                          {"sn", serialText(serial)}};
    // Whether the image line was present and well-formed is not checked here: true can come with
    // Result() Missing or Invalid, for the caller to inspect.
    return perform("GetBuild", url, parameters, failure, HTTPRequest::Kind::Download, &image).has_value();
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, std::map<std::string, std::string>& builds,
                                       const char* url, ServerFailure* failure) {
    // Cleared first, so a failed request leaves the map empty.
    builds.clear();
    auto response = perform("GetBuildList", url, {{"op", "builds"}, {"sn", serialText(serial)}}, failure);
    if (!response) return false;
    UpdateServerResponse::ParseBuildList(response->body(), builds);
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serial, uint32_t* build,
                                          const char* url, ServerFailure* failure) {
    // A null fingerprint fails without filling the failure record.
    if (!fingerprint) return false;
    char fp[64];
    // Four words of eight hex digits joined by a literal "%20" (%% in the format); 4×8 + 3×3 + 1 =
    // 42 bytes, well inside the 64.
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
             fingerprint[3]);
    auto response = perform("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}}, failure);
    if (!response) return false;
    const std::string& body = response->body();
    // Each logged line is at most 20 printable characters; a missing line shows as empty.
    auto line = [&body](size_t i) {
        return PrintableServerText(UpdateServerResponse::Line(body, i).value_or("").substr(0, 20));
    };
    auto answer = UpdateServerResponse::ParseRecoveryInfo(body);
    // A number that does not fit 32 bits fails the whole request and neither output is written.
    if (!answer.valid) {
        Log::log(DEBUG_ServerComm, "%s: number out of range [%.20s][%.20s]\n", "GetRecoveryInfo",
                 line(1).c_str(), line(2).c_str());
        fail(failure, 0, "a number in the answer is out of range", response->get_request());
        return false;
    }
    // Each output is written only when its line was present and the caller passed a pointer.
    if (answer.serial && serial) *serial = *answer.serial;
    if (answer.build && build) *build = *answer.build;
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", line(0).c_str(),
             line(1).c_str(), line(2).c_str());
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url,
                                       ServerFailure* failure) {
    auto response = perform("GetDeviceJWT", url,
                            {{"json", "false"}, {"op", "ent_jwt"}, {"sn", serialText(serial)}}, failure);
    if (!response) return false;
    auto parsed = UpdateServerResponse::ParseDeviceJWT(response->body());
    if (!parsed) {
        fail(failure, 0, "the answer holds no token", response->get_request());
        return false;
    }
    token = *parsed;
    return true;
}

// Splits at every dot and keeps empty parts: "1..3" gives "1", "" and "3", and the empty part is
// then rejected by versionKey's stoi.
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
        // Nothing when the version is malformed; such entries sort last.
        std::optional<VersionKey> key;
        // Points into the caller's map, which outlives this call; the pairs are copied out at the
        // end.
        const std::pair<const std::string, std::string>* pair;
    };
    std::vector<Entry> entries;
    entries.reserve(builds.size());
    // The map is walked in key order, so stable_sort leaves equal or malformed versions in
    // build-text order.
    for (const auto& pair : builds) entries.push_back({versionKey(pair.second), &pair});

    std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        // Only a keyed x before an unkeyed y is "less", so keyed entries come first and two
        // unkeyed entries compare equal.
        if (!x.key || !y.key) return x.key.has_value() && !y.key.has_value();
        // Arrays compare part by part, so 2.0.0 precedes 1.9.9; 1.256.0 and 1.0.0 both key to
        // {1,0,0} and keep build-text order.
        return *x.key > *y.key;  // newest first
    });

    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(entries.size());
    for (const Entry& e : entries) sorted.emplace_back(e.pair->first, e.pair->second);
    return sorted;
}
