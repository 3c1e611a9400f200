// Engine operations that are not built yet report so and fail. Each one is removed from this file
// when its real implementation lands.
#include <stdexcept>

#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"
#include "updater/UpdaterRecovery.h"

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

bool Updater::Update_Firmware(unsigned, unsigned, std::string, unsigned char, unsigned, bool) {
    report_unavailable(display, "Update_Firmware");
    return false;
}

BirdFile Updater::load_bird(const char* verb, std::string file, unsigned serial, unsigned build,
                            bool download) {
    auto store = _createUpdaterStore(display, storageDirectory, "load_bird");
    if (!store) return BirdFile();
    if (!file.empty()) {
        display.message(UpdaterDisplayInterface::info, "%s from Birdfile: %s", verb, file.c_str());
        return BirdFile(file.c_str());
    }
    UpdaterStoreItem device = store->AddDevice(serial);
    display.message(UpdaterDisplayInterface::info, "%s firmware with build: %u", verb, build);
    const std::string name = std::to_string(build) + BirdFile::FILE_EXTENSION;
    try {
        return device.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
        if (!download) throw std::runtime_error("Error reading birdfile");
    }
    display.message(UpdaterDisplayInterface::info, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(name.c_str());
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater&, const std::string&, unsigned,
                          const std::string&, Fingerprint&, bool) {
    report_unavailable(display, "i.MX recovery");
    return false;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile&, unsigned) {
    report_unavailable(display, "i.MX recovery");
    return false;
}
