// Parsing of update-server answer bodies, one function per operation, apart from the transport so the
// rules can be checked (and fuzzed) on their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace UpdateServerResponse {

// The body's lines, split at LF with one trailing CR removed from each; empty lines are skipped.
std::vector<std::string> SplitLines(const std::string& body);
// True when the first line starts with "ok".
bool IsOk(const std::vector<std::string>& lines);

struct QueryBuildAnswer {
    std::optional<std::string> build;  // line 2
    std::optional<std::string> fw;     // line 3, up to a CR
};
QueryBuildAnswer ParseQueryBuild(const std::vector<std::string>& lines);

// Line 2 (the image in Base64), empty when absent.
std::string ParseImage(std::vector<std::string>& lines);

// "build;version" lines after the first; lines under 3 characters and lines without a build are
// skipped, the first line for a build wins.
void ParseBuildList(const std::vector<std::string>& lines, std::map<std::string, std::string>& builds);

struct RecoveryAnswer {
    bool valid = true;               // false when a number does not fit 32 bits
    std::optional<uint32_t> serial;  // line 2, hexadecimal
    std::optional<uint32_t> build;   // line 3, decimal, 0x hexadecimal or 0 octal
};
RecoveryAnswer ParseRecoveryInfo(const std::vector<std::string>& lines);

// Line 2 as a token of three dot-separated parts of at least 2 characters each (up to a CR).
std::optional<std::string> ParseDeviceJWT(const std::vector<std::string>& lines);

}  // namespace UpdateServerResponse
