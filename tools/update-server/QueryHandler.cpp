// Answers of the six query operations. Success bodies start with an "ok" line; a question the repository
// cannot answer gets an "error" line (status 200, as the client judges the first line) or, for a missing
// image or a malformed request, an HTTP error status.
#include "QueryHandler.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The server's own encoder, independent of the client's decoder so a fault in one is not hidden by the other.
std::string base64(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return out;
}

std::optional<uint32_t> parseHex32(const std::string& text) {
    if (text.empty() || text.size() > 8 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

// "W0 W1 W2 W3" (the client sends %20, which arrives decoded as a blank).
std::optional<std::array<uint32_t, 4>> parseFingerprint(const std::string& text) {
    std::array<unsigned, 4> words{};
    int used = 0;
    if (sscanf(text.c_str(), "%8x %8x %8x %8x%n", &words[0], &words[1], &words[2], &words[3], &used) != 4 ||
        static_cast<size_t>(used) != text.size()) {
        return std::nullopt;
    }
    return std::array<uint32_t, 4>{words[0], words[1], words[2], words[3]};
}

Reply ok(const std::string& lines) { return {200, "ok\n" + lines}; }
Reply refuse(const std::string& why) { return {200, "error " + why + "\n"}; }
Reply badRequest(const std::string& why) { return {400, "error " + why + "\n"}; }

}  // namespace

Reply answerQuery(const FirmwareRepository& repository,
                  const std::function<std::string(const char*)>& param) {
    const std::string op = param("op");
    if (op == "hi") return ok("");

    if (op == "fix") {
        auto fingerprint = parseFingerprint(param("fp"));
        if (!fingerprint) return badRequest("malformed fingerprint");
        auto recovery = repository.recovery(*fingerprint);
        if (!recovery) return refuse("unknown fingerprint");
        return ok(FirmwareRepository::serialText(recovery->serial) + "\n" + recovery->build + "\n");
    }

    if (op != "qu" && op != "builds" && op != "ent_jwt" && op != "bird") return badRequest("unknown op");
    auto serial = parseHex32(param("sn"));
    if (!serial) return badRequest("malformed serial number");
    auto device = repository.device(*serial);
    if (!device) return refuse("unknown device " + FirmwareRepository::serialText(*serial));

    if (op == "qu") {
        if (device->build.empty()) return refuse("no current build");
        return ok(device->build + "\n" + device->fw + "\n");
    }
    if (op == "builds") {
        std::string lines;
        for (const auto& [build, version] : device->builds) lines += build + ";" + version + "\n";
        return ok(lines);
    }
    if (op == "ent_jwt") {
        if (device->token.empty()) return refuse("no token");
        return ok(device->token + "\n");
    }
    // op == "bird": the image of the build asked for, whether or not the device lists it, so a
    // client's override can fetch any build the repository holds.
    auto image = repository.image(param("bld"));
    if (!image) return {404, "error no image for build " + param("bld") + "\n"};
    return ok(base64(*image) + "\n");
}
