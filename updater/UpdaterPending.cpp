// Engine operations that are not built yet report so and fail. Each one is removed from this file
// when its real implementation lands. load_bird has none: it returns a BirdFile, which comes with the
// image reader.
#include "updater/Updater.h"

namespace {
void report_unavailable(UpdaterDisplayInterface& display, const char* operation) {
    display.message(UpdaterDisplayInterface::error, "%s is not available in this build", operation);
}
}  // namespace

std::vector<DeviceInfo> Updater::Discover_Devices(linkType) {
    report_unavailable(display, "Discover_Devices");
    return {};
}

std::vector<DeviceInfo> Updater::Discover_CVNetwork_Devices(unsigned, linkType) {
    report_unavailable(display, "Discover_CVNetwork_Devices");
    return {};
}

BuildList Updater::Get_BuildList(unsigned) {
    report_unavailable(display, "Get_BuildList");
    return {};
}

std::string Updater::Get_JWT(unsigned) {
    report_unavailable(display, "Get_JWT");
    return {};
}

unsigned Updater::Download_Firmware(unsigned, std::string, bool, bool) {
    report_unavailable(display, "Download_Firmware");
    return 0;
}

unsigned Updater::Download_Firmware(Fingerprint, std::string, bool) {
    report_unavailable(display, "Download_Firmware");
    return 0;
}

bool Updater::Update_Firmware(unsigned, unsigned, std::string, unsigned char, unsigned, bool) {
    report_unavailable(display, "Update_Firmware");
    return false;
}

bool Updater::Recover_Firmware(std::string, unsigned, unsigned, unsigned, std::string, bool) {
    report_unavailable(display, "Recover_Firmware");
    return false;
}

bool Updater::Get_Fingerprint(Fingerprint&, std::string, unsigned, std::string, unsigned, bool) {
    report_unavailable(display, "Get_Fingerprint");
    return false;
}
