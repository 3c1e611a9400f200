// Parsing of update-server answer bodies (see UpdateServerResponse.h).
#include "server/UpdateServerResponse.h"

#include <cerrno>
#include <cstdlib>

#include "output/Log.h"

namespace UpdateServerResponse {

namespace {

std::string upToCR(const std::string& text) { return text.substr(0, text.find('\r')); }

// Like strtoul, but a value beyond 32 bits is refused rather than cut.
std::optional<uint32_t> toU32(const std::string& text, int base) {
    errno = 0;
    unsigned long long value = strtoull(text.c_str(), nullptr, base);
    if (errno == ERANGE || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

std::vector<std::string> SplitLines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        // A server ending its lines with CR LF gives the same lines as one using LF alone.
        size_t stop = end > start && body[end - 1] == '\r' ? end - 1 : end;
        if (stop > start) lines.push_back(body.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

bool IsOk(const std::vector<std::string>& lines) {
    return !lines.empty() && lines[0].compare(0, 2, "ok") == 0;
}

QueryBuildAnswer ParseQueryBuild(const std::vector<std::string>& lines) {
    QueryBuildAnswer answer;
    if (lines.size() > 1) answer.build = lines[1];
    if (lines.size() > 2) answer.fw = upToCR(lines[2]);
    return answer;
}

std::string ParseImage(std::vector<std::string>& lines) {
    return lines.size() > 1 ? std::move(lines[1]) : "";
}

void ParseBuildList(const std::vector<std::string>& lines, std::map<std::string, std::string>& builds) {
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.size() < 3) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        std::string entry = upToCR(line);
        size_t semicolon = entry.find(';');
        std::string build = entry.substr(0, semicolon);
        if (build.empty()) continue;
        std::string version;
        if (semicolon != std::string::npos) {
            size_t next = entry.find(';', semicolon + 1);
            version = entry.substr(semicolon + 1,
                                   next == std::string::npos ? std::string::npos : next - semicolon - 1);
        }
        if (builds.emplace(build, version).second) {
            Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(), version.c_str());
        }
    }
}

RecoveryAnswer ParseRecoveryInfo(const std::vector<std::string>& lines) {
    RecoveryAnswer answer;
    if (lines.size() > 1) {
        answer.serial = toU32(lines[1], 16);
        if (!answer.serial) answer.valid = false;
    }
    if (lines.size() > 2) {
        answer.build = toU32(lines[2], 0);
        if (!answer.build) answer.valid = false;
    }
    return answer;
}

std::optional<std::string> ParseDeviceJWT(const std::vector<std::string>& lines) {
    if (lines.size() < 2 || lines[1].size() <= 2) return std::nullopt;
    const std::string& line = lines[1];
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
    size_t firstDot = line.find('.');
    if (firstDot == std::string::npos) return std::nullopt;
    size_t secondDot = line.find('.', firstDot + 1);
    if (secondDot == std::string::npos) return std::nullopt;
    std::string header = line.substr(0, firstDot);
    std::string payload = line.substr(firstDot + 1, secondDot - firstDot - 1);
    std::string signature = upToCR(line.substr(secondDot + 1));
    if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return std::nullopt;
    return header + "." + payload + "." + signature;
}

}  // namespace UpdateServerResponse
