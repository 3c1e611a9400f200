// Answer bodies of the update server through every parser, and the resulting build list through the
// version ordering (which must stay a strict weak ordering whatever the versions are); the image answer
// read piece by piece agrees with the whole-body reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "server/Base64.h"
#include "server/ImageAnswer.h"
#include "server/UpdateServerRequest.h"
#include "server/UpdateServerResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    UpdateServerResponse::IsOk(body);
    UpdateServerResponse::ParseQueryBuild(body);
    UpdateServerResponse::ParseRecoveryInfo(body);
    // Whatever the server sent, what reaches the terminal is printable.
    if (auto token = UpdateServerResponse::ParseDeviceJWT(body))
        for (char c : *token)
            if (c < 0x20 || c > 0x7E) abort();

    std::map<std::string, std::string> builds;
    UpdateServerResponse::ParseBuildList(body, builds);
    auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    if (sorted.size() != builds.size()) abort();
    for (const auto& [build, version] : sorted) {
        auto found = builds.find(build);
        if (found == builds.end() || found->second != version) abort();
    }

    for (const auto& [build, version] : builds)
        for (char c : build + version)
            if (c < 0x20 || c > 0x7E) abort();

    // The image answer read as it arrives, cut in two at a point the input chooses, must agree with the
    // whole-body reading.
    const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    ImageAnswerDecoder decoder;
    decoder.Take(body.data(), cut);
    decoder.Take(body.data() + cut, size - cut);
    decoder.Finish();
    const bool ok = UpdateServerResponse::IsOk(body);
    if (decoder.FirstLineOk() != ok) abort();
    std::string line = UpdateServerResponse::ParseImage(body);
    if (ok) {
        const bool valid = !line.empty() && base64_is_valid(line.data(), line.size());
        const auto result = decoder.Result();
        if ((result == ImageAnswerDecoder::Image::Missing) != line.empty()) abort();
        if ((result == ImageAnswerDecoder::Image::Decoded) != valid) abort();
        if (valid) {
            size_t length = 0;
            unsigned char* bytes = base64_decode(line.data(), line.size(), &length);
            if (length != decoder.Size() || (length > 0 && memcmp(bytes, decoder.Bytes(), length) != 0)) abort();
            free(bytes);
        }
    }
    return 0;
}
