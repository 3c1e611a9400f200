// Firmware update over the device's normal link: choose the build, load and check the image, start
// the device's loader, send and write the firmware blocks, reboot, and record the transfer.
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/base/cvDefs.h"
#include "common/base/cvTime.h"
#include "device/Entity.h"
#include "device/Module.h"
#include "output/Interrupt.h"
#include "output/Log.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/PermissionHint.h"
#include "updater/Updater.h"
#include "updater/UpdaterDevice.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterServerOps.h"

using Tessaro::Corvel::Module;
using Tessaro::Corvel::SystemClass;

namespace {

constexpr auto kInfo = UpdaterDisplayInterface::info;
constexpr auto kError = UpdaterDisplayInterface::error;

constexpr const char* kBirdExtension = ".bird";
constexpr const char* kKeyLatestDownload = "LATEST_DOWNLOAD";
constexpr const char* kKeyLatestTransfer = "LATEST_TRANSFER";
constexpr const char* kKeyLastTransferDate = "LAST_TRANSFER_DATE";

// After the loader starts, the device may take a while to come back on its link.
constexpr int kComebackTries = 15;
constexpr auto kComebackPause = std::chrono::milliseconds(1000);
// Tries of one firmware block, each with a new preparation.
constexpr int kBlockAttempts = 5;

const char* error_text(cvErr error) { return cvError_GetErrorText(error); }

}  // namespace

BirdFile Updater::load_bird(const char* verb, std::string file, unsigned serial, unsigned build,
                            bool download) {
    auto store = _createUpdaterStore(display, storageDirectory, "load_bird");
    if (!store) return BirdFile();
    if (!file.empty()) {
        display.message(kInfo, "%s from Birdfile: %s", verb, file.c_str());
        return BirdFile(file.c_str());
    }
    UpdaterStoreItem device = store->AddDevice(serial);
    display.message(kInfo, "%s firmware with build: %u", verb, build);
    const std::string name = std::to_string(build) + kBirdExtension;
    try {
        return device.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
        if (!download) throw std::runtime_error("Error reading birdfile");
    }
    display.message(kInfo, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(name.c_str());
}

// --host: the device at that address must be the one named, even when the image checks are off.
static cvErr _connect_host(UpdaterDisplayInterface& display, Module& module, const linkSpec& spec,
                           const std::string& where, unsigned serial) {
    cvErr error = module.connectFromSpec(spec);
    if (error != cvErrNone) {
        display.message(kError, "Failed to connect to module [%08X]", serial);
        display.cause("TCP connection to %s: %s", where.c_str(), error_text(error));
        return error;
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t found = 0;
    error = system.getSerialNumber(&found);
    if (error == cvErrNone && found == serial) return cvErrNone;
    display.message(kError, "Failed to connect to module [%08X]", serial);
    if (error != cvErrNone)
        display.cause("the device at %s did not report its serial number: %s", where.c_str(),
                      error_text(error));
    else
        display.cause("the device at %s is %08X, not %08X", where.c_str(), found, serial);
    module.disconnect();
    return error != cvErrNone ? error : cvErr(cvErrNotFound);
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Module& module, unsigned serial) {
    if (image.blockCount == 0) return false;
    if (!image.hasSerialBlock && !image.ValidateSerialNumber(serial)) return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t deviceSerial = 0;
    cvErr error = system.getSerialNumber(&deviceSerial);
    if (error != cvErrNone) deviceSerial = 0;
    if (deviceSerial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 static_cast<int>(error));
        return false;
    }
    uint8_t model = 0;
    error = system.getModel(&model);
    if (error != cvErrNone) model = 0;
    const char* name = cvDefs_GetModelName(model);
    if (!image.ValidateModel(name)) {
        display.message(kError, "Connected device model and Bird file model do not match [%s] (%d)", name,
                        static_cast<int>(error));
        return false;
    }
    return true;
}

cvErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& image) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    cvErr result = entity.LoaderInit();
    if (result != cvErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(result),
                 error_text(result));
        return result;
    }
    display.message(kInfo, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER);
    display.display_progress(true);
    int number = 1;
    uint32_t total = 0;
    bool sentWhole = true;
    for (const BirdBlock& block : blocks) {
        display.message(kInfo, "Transferring loader block %d of %d, %d bytes", number,
                        static_cast<int>(blocks.size()), static_cast<int>(block.length));
        bool prepareFailed = false;
        for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
            if (attempt > 0) display.message(kInfo, "  Retry %d", attempt);
            uint16_t blockSize = 0;
            result = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
            if (result != cvErrNone && result != cvErrTimeout) {
                Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(result),
                         error_text(result));
                prepareFailed = true;
                break;
            }
            result = entity.LoaderTransfer(block.data, block.length);
            if (result == cvErrNone) break;
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(result),
                     error_text(result));
        }
        if (prepareFailed) break;
        // A loader with a block missing must never be started.
        if (result != cvErrNone) {
            sentWhole = false;
            break;
        }
        total += block.length;
        ++number;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", number - 1, static_cast<int>(total));
    display.display_progress(false);
    if (!sentWhole)
        display.message(kError, "Error transferring loader block %d of %d [%d, %s]", number,
                        static_cast<int>(blocks.size()), static_cast<int>(result), error_text(result));
    if (result != cvErrNone) return result;
    display.message(kInfo, "Starting Load on Device");
    result = entity.LoaderStart();
    if (result == cvErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        result = cvErrNone;
    } else if (result != cvErrNone) {
        display.message(kError, "Error starting loader [%d, %s]", static_cast<int>(result),
                        error_text(result));
    }
    return result;
}

cvErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& image, bool routed) {
    // The device sits in its loader until the last block is written: Ctrl-C ends the transfer
    // between blocks, never inside one.
    InterruptDeferral deferral;
    UpdaterEntity entity;
    entity.init(&module, 0, true, routed);
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", image.path.c_str());
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE);
    cvErr result = cvErrNone;
    unsigned number = 0;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
            display.message(kInfo, "Transferring firmware block %u of %u, %d bytes", number,
                            static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 0) display.message(kInfo, "  Retry %d", attempt);
            uint16_t blockSize = 0;
            result = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
            if (result != cvErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(result),
                         error_text(result));
                break;
            }
            result = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (result == cvErrNone || InterruptRequested()) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(result),
                     error_text(result));
        }
        if (result != cvErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            --number;
            break;
        }
        total += block.length;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", static_cast<int>(number),
                    static_cast<int>(total));
    if (result != cvErrNone) return result;
    result = entity.LoaderReboot(display);
    // Only the bounded wait for the drop is ours to report; a failed send is in the debug log.
    if (result == cvErrTimeout)
        display.message(kError, "Error rebooting device [%d, %s]", static_cast<int>(result),
                        error_text(result));
    return result;
}

bool Updater::Update_Firmware(unsigned serial, unsigned build, std::string file, unsigned char moduleAddress,
                              unsigned router, bool override, UpdateOutcome* outcome) {
    UpdateOutcome ignored;
    UpdateOutcome& result = outcome != nullptr ? *outcome : ignored;
    result = UpdateOutcome{};
    result.serial = serial;
    if (serial == 0) {
        display.message(kError, "Update command must specify the specific device");
        return false;
    }
    auto store = _createUpdaterStore(display, storageDirectory, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem device;
    store->FindDevice(serial, &device);
    const uint64_t start = cvTime_GetMSTicks();

    if (file.empty()) {
        if (build == 0) {
            std::string buildText, fw;
            UpdateServerRequest::QueryBuild(serial, buildText, fw, serverUrl.c_str());
            build = _build_or_zero(buildText);
            if (build != 0) {
                const std::string name = std::to_string(build) + kBirdExtension;
                try {
                    device.ReadBirdFile(name.c_str());
                } catch (const std::runtime_error&) {
                    build = 0;
                    display.message(kInfo,
                                    "New firmware is available.  Updater will proceed if valid firmware is "
                                    "found locally.");
                }
            }
        }
        if (build == 0) {
            build = static_cast<unsigned>(device.settings.GetInt(kKeyLatestDownload, 0));
            if (build != 0) display.message(kInfo, "Updating with the Latest Download");
        }
        if (build == 0) {
            build = static_cast<unsigned>(device.settings.GetInt(kKeyLatestTransfer, 0));
            if (build != 0) display.message(kInfo, "Updating with the Latest Transfer");
        }
        if (build == 0) {
            display.message(kError, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile image;
    try {
        image = load_bird("Updating", file, serial, build, false);
    } catch (const std::runtime_error&) {
        display.message(kError, "Failed to load bird file");
        return false;
    }
    if (image.hasSerialBlock) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!image.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            display.message(kError, "Unable to set the serial number %08X into the firmware", serial);
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    Module module(moduleAddress, true, 0);
    cvErr error = _disableSkylan(module, display);
    linkType connectedType = linkTypeUSB;
    if (error == cvErrNone && router == 0 && HasDirectHost()) {
        connectedType = linkTypeTCPIP;
        error = _connect_host(display, module, DirectHostSpec(serial), HostText(), serial);
    } else if (error == cvErrNone && router == 0) {
        error = module.connect(linkTypeUSB, serial);
        if (error == cvErrNotFound) {
            connectedType = linkTypeTCPIP;
            error = module.connect(linkTypeTCPIP, serial);
        }
        if (error != cvErrNone) {
            display.message(kError, "Failed to connect to module [%08X]", serial);
            if (!_show_permission_hint(display, error)) _show_usb_refused_hint(display);
        }
    } else if (error == cvErrNone) {
        if (moduleAddress == 0) {
            const std::vector<DeviceInfo> found = Discover_CVNetwork_Devices(router, 0);
            if (found.empty()) {
                display.message(kError, "Unable to find modules on Network");
                return false;
            }
            uint16_t networkAddress = 0;
            for (const DeviceInfo& each : found)
                if (each.spec.serialNumber == serial) networkAddress = each.networkAddress;
            if (networkAddress == 0) {
                display.message(kError,
                                "Module address required for indirect firmware update, could not find serial "
                                "number [0x%08X] on network",
                                serial);
                return false;
            }
            module.setModuleAddress(static_cast<uint8_t>(networkAddress));
        }
        auto linkModule = std::make_unique<Module>(0, true, 0);
        error = _disableSkylan(*linkModule, display);
        if (error == cvErrNone) {
            if (HasDirectHost()) {
                error = linkModule->connectFromSpec(DirectHostSpec(router));
            } else {
                error = linkModule->connect(linkTypeUSB, router);
                if (error == cvErrNotFound) error = linkModule->connect(linkTypeTCPIP, router);
            }
            if (error != cvErrNone) {
                display.message(kError, "Failed to connect to link module [%08X]", router);
                if (!_show_permission_hint(display, error)) _show_usb_refused_hint(display);
                return false;
            }
            error = module.connectThroughLinkModule(linkModule.get());
            if (error != cvErrNone) {
                display.message(kError, "Failed to connect to module [%08X]", serial);
                _show_permission_hint(display, error);
            }
        }
        // The device's module keeps its own hold on the shared connection.
        linkModule.reset();
    }

    if (error == cvErrNone && !override && !_validate_birdfile(display, image, module, serial)) {
        display.message(kError, "Birdfile failed validation");
        return false;
    }
    if (error == cvErrNone) error = _transfer_loader(display, module, image);
    // From here the device waits in its loader: Ctrl-C is taken between steps, and -U again finishes.
    InterruptDeferral inLoader;
    if (error == cvErrNone && !module.isConnected()) {
        // Starting the loader may re-create the device's connection.
        module.disconnect();
        for (int attempt = 0; attempt < kComebackTries && !module.isConnected() && !InterruptRequested();
             ++attempt) {
            if (HasDirectHost() && router == 0)
                module.connectFromSpec(DirectHostSpec(serial));  // no discovery to find it again
            else
                module.discoverAndConnect(connectedType, serial);
            if (!module.isConnected()) std::this_thread::sleep_for(kComebackPause);
        }
        if (InterruptRequested()) {
            error = cvErrCancel;
        } else if (!module.isConnected()) {
            error = cvErrConnection;
            display.message(kError, "Device [%08X] did not come back after starting its loader", serial);
        }
    }
    if (error == cvErrNone) error = _transfer_firmware(display, module, image, router != 0);
    if (error != cvErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(error));
        return false;
    }

    if (file.empty()) file = std::to_string(build) + kBirdExtension;
    if (!device.IsValid()) {
        // A device seen for the first time gets its own directory rather than a settings file
        // wherever the tool happened to run.
        try {
            device = store->AddDevice(serial);
        } catch (const std::runtime_error& e) {
            display.message(kError, "Could not record the transfer: %s", e.what());
        }
    }
    if (device.IsValid()) {
        device.settings.Add(kKeyLatestTransfer, file);
        device.settings.Add(kKeyLastTransferDate, _ctime_text());
        device.settings.Save();
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    result.seconds = static_cast<double>(cvTime_GetMSTicks() - start) / 1000.0;
    result.buildSent = image.GetBuild();
    result.succeeded = true;
    display.message(kInfo, "Update time: %.4f sec", result.seconds);
    return true;
}
