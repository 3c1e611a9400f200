// Answer bodies of the update server through every parser, and the resulting build list through the
// version ordering (which must stay a strict weak ordering whatever the versions are).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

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
    UpdateServerResponse::ParseImage(body);
    return 0;
}
