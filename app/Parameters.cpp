#include "app/Parameters.h"

#include "server/ServerDefaults.h"

namespace {
// Room for the longest home directory path the run accepts.
constexpr size_t kHomeDirectoryCapacity = 2048;
}  // namespace

Parameters::Parameters() : serverUrl(DefaultServerUrl()) { homeDirectory.reserve(kHomeDirectoryCapacity); }

Parameters::~Parameters() { _release_params(*this); }

int _release_params(Parameters& params) {
    params.ownedBuffer.reset();
    return 0;
}
