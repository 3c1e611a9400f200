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
    std::vector<std::string> lines = UpdateServerResponse::SplitLines(body);
    UpdateServerResponse::IsOk(lines);
    UpdateServerResponse::ParseQueryBuild(lines);
    UpdateServerResponse::ParseRecoveryInfo(lines);
    UpdateServerResponse::ParseDeviceJWT(lines);

    std::map<std::string, std::string> builds;
    UpdateServerResponse::ParseBuildList(lines, builds);
    auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    if (sorted.size() != builds.size()) abort();
    for (const auto& [build, version] : sorted) {
        auto found = builds.find(build);
        if (found == builds.end() || found->second != version) abort();
    }

    std::vector<std::string> copy = lines;
    UpdateServerResponse::ParseImage(copy);
    return 0;
}
