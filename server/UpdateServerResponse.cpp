// Parsing of update-server answer bodies (see UpdateServerResponse.h).
#include "server/UpdateServerResponse.h"

#include <cerrno>
#include <cstdlib>

#include "output/Log.h"
#include "server/ServerText.h"

namespace UpdateServerResponse {

namespace {

// Everything before the first CR, or the whole text when there is none; LineCursor already drops a
// trailing CR, so this cuts only at an inner one.
std::string_view upToCR(std::string_view text) { return text.substr(0, text.find('\r')); }

// Like strtoul, but a value beyond 32 bits is refused rather than cut.
std::optional<uint32_t> toU32(std::string_view text, int base) {
    // strtoull needs a terminated string, so the view is copied; it skips leading spaces and stops
    // at the first non-digit, so "1Fzz" in base 16 gives 0x1F and text with no digits gives 0.
    std::string digits(text);
    // strtoull sets errno only on overflow, so a stale ERANGE must be cleared first; "-1" wraps to
    // a value above UINT32_MAX and is refused by the second test.
    errno = 0;
    unsigned long long value = strtoull(digits.c_str(), nullptr, base);
    if (errno == ERANGE || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<std::string_view> LineCursor::Next() {
    while (position_ < body_.size()) {
        const size_t start = position_;
        size_t end = body_.find('\n', start);
        if (end == std::string_view::npos) end = body_.size();
        // At the last line this is size()+1, which still ends the loop.
        position_ = end + 1;
        // A server ending its lines with CR LF gives the same lines as one using LF alone.
        const size_t stop = end > start && body_[end - 1] == '\r' ? end - 1 : end;
        // A line that is only a CR is skipped like an empty one.
        if (stop > start) return body_.substr(start, stop - start);
    }
    return std::nullopt;
}

std::optional<std::string_view> Line(std::string_view body, size_t index) {
    LineCursor cursor(body);
    std::optional<std::string_view> line = cursor.Next();
    for (size_t i = 0; line && i < index; ++i) line = cursor.Next();
    return line;
}

bool IsOk(std::string_view body) {
    auto first = Line(body, 0);
    // Only the first two characters count: "okay" passes, an empty body fails.
    return first && first->substr(0, 2) == "ok";
}

QueryBuildAnswer ParseQueryBuild(std::string_view body) {
    QueryBuildAnswer answer;
    LineCursor cursor(body);
    // Skips the "ok" line, which perform has already checked.
    cursor.Next();
    if (auto build = cursor.Next()) {
        answer.build = std::string(*build);
        if (auto fw = cursor.Next()) answer.fw = std::string(upToCR(*fw));
    }
    return answer;
}

std::string ParseImage(std::string& body) {
    auto line = Line(body, 1);
    if (!line) return "";
    // Offsets are taken before the move, so they stay right whether or not the buffer moves with
    // the string; body is left moved-from.
    const size_t start = static_cast<size_t>(line->data() - body.data());
    const size_t length = line->size();
    std::string image = std::move(body);
    image.erase(0, start);
    image.resize(length);
    return image;
}

void ParseBuildList(std::string_view body, std::map<std::string, std::string>& builds) {
    LineCursor cursor(body);
    cursor.Next();
    while (auto next = cursor.Next()) {
        std::string_view line = *next;
        // Checked before cutting at a CR: "a\rb" is three characters long, passes, and is cut to
        // "a".
        if (line.size() < 3) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList",
                 PrintableServerText(line).c_str());
        std::string_view entry = upToCR(line);
        size_t semicolon = entry.find(';');
        std::string_view build = entry.substr(0, semicolon);
        if (build.empty()) continue;
        std::string_view version;
        if (semicolon != std::string_view::npos) {
            // The version ends at a second semicolon: "b1;1.2.3;x" gives "1.2.3"; a line with no
            // semicolon gives an empty version.
            size_t next = entry.find(';', semicolon + 1);
            version = entry.substr(semicolon + 1,
                                   next == std::string_view::npos ? std::string_view::npos : next - semicolon - 1);
        }
        // emplace keeps the first entry for a build and a repeat is not logged; keys are made
        // printable first, so builds differing only in unprintable bytes become one entry.
        auto [it, added] = builds.emplace(PrintableServerText(build), PrintableServerText(version));
        if (added)
            Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", it->first.c_str(),
                     it->second.c_str());
    }
}

RecoveryAnswer ParseRecoveryInfo(std::string_view body) {
    RecoveryAnswer answer;
    LineCursor cursor(body);
    cursor.Next();
    if (auto serial = cursor.Next()) {
        // Only overflow marks the answer invalid: a line with no digits converts to 0 and stays
        // valid.
        answer.serial = toU32(*serial, 16);
        if (!answer.serial) answer.valid = false;
        if (auto build = cursor.Next()) {
            answer.build = toU32(*build, 0);
            if (!answer.build) answer.valid = false;
        }
    }
    return answer;
}

std::optional<std::string> ParseDeviceJWT(std::string_view body) {
    auto found = Line(body, 1);
    // A line of two characters or fewer cannot hold three parts of two, so it is refused before
    // any search.
    if (!found || found->size() <= 2) return std::nullopt;
    std::string_view line = *found;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", PrintableServerText(line).c_str());
    size_t firstDot = line.find('.');
    if (firstDot == std::string_view::npos) return std::nullopt;
    size_t secondDot = line.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos) return std::nullopt;
    std::string_view header = line.substr(0, firstDot);
    std::string_view payload = line.substr(firstDot + 1, secondDot - firstDot - 1);
    // Everything after the second dot is the signature, so "aa.bb.cc.dd" gives "cc.dd"; only this
    // part is cut at a CR.
    std::string_view signature = upToCR(line.substr(secondDot + 1));
    if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return std::nullopt;
    return PrintableServerText(std::string(header) + "." + std::string(payload) + "." + std::string(signature));
}

}  // namespace UpdateServerResponse
