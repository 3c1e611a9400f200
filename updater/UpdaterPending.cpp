// Engine operations that are not built yet report so and fail. Each one is removed from this file
// when its real implementation lands.
#include "updater/Updater.h"

namespace {
void report_unavailable(UpdaterDisplayInterface& display, const char* operation) {
    display.message(UpdaterDisplayInterface::error, "%s is not available in this build", operation);
}
}  // namespace

bool Updater::Recover_Firmware(std::string, unsigned, unsigned, unsigned, std::string, bool) {
    report_unavailable(display, "Recover_Firmware");
    return false;
}

bool Updater::Get_Fingerprint(Fingerprint&, std::string, unsigned, std::string, unsigned, bool) {
    report_unavailable(display, "Get_Fingerprint");
    return false;
}
