// Engine operations that are not built yet report so and fail. Each one is removed from this file
// when its real implementation lands.
#include "updater/Updater.h"
#include "updater/UpdaterRecovery.h"

namespace {
void report_unavailable(UpdaterDisplayInterface& display, const char* operation) {
    display.message(UpdaterDisplayInterface::error, "%s is not available in this build", operation);
}
}  // namespace

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater&, const std::string&, unsigned,
                          const std::string&, Fingerprint&, bool) {
    report_unavailable(display, "i.MX recovery");
    return false;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile&, unsigned) {
    report_unavailable(display, "i.MX recovery");
    return false;
}
