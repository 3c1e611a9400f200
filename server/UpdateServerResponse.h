// Parsing of update-server answer bodies, one function per operation, apart from the transport so the
// rules can be checked (and fuzzed) on their own. Bodies are walked line by line as each parser needs
// them; no parser copies the whole body into lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace UpdateServerResponse {

// A body's lines one at a time: split at LF, one trailing CR removed from each, empty lines skipped.
class LineCursor {
  public:
    explicit LineCursor(std::string_view body) : body_(body) {}
    // The next line, or nothing at the end of the body. The view points into the body.
    std::optional<std::string_view> Next();

  private:
    std::string_view body_;
    size_t position_ = 0;
};

// Line `index` (0 is the first line), or nothing when the body has fewer lines.
std::optional<std::string_view> Line(std::string_view body, size_t index);

// True when the first line starts with "ok".
bool IsOk(std::string_view body);

struct QueryBuildAnswer {
    std::optional<std::string> build;  // line 2
    std::optional<std::string> fw;     // line 3, up to a CR
};
QueryBuildAnswer ParseQueryBuild(std::string_view body);

// Line 2 (the image in Base64), empty when absent. Taken out of `body` in place, so a large image is
// not copied.
std::string ParseImage(std::string& body);

// "build;version" lines after the first; lines under 3 characters and lines without a build are
// skipped, the first line for a build wins. Builds and versions are made printable (ServerText.h).
void ParseBuildList(std::string_view body, std::map<std::string, std::string>& builds);

struct RecoveryAnswer {
    bool valid = true;               // false when a number does not fit 32 bits
    std::optional<uint32_t> serial;  // line 2, hexadecimal
    std::optional<uint32_t> build;   // line 3, decimal, 0x hexadecimal or 0 octal
};
RecoveryAnswer ParseRecoveryInfo(std::string_view body);

// Line 2 as a token of three dot-separated parts of at least 2 characters each (up to a CR), made
// printable (ServerText.h).
std::optional<std::string> ParseDeviceJWT(std::string_view body);

}  // namespace UpdateServerResponse
