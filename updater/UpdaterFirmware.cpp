// Firmware update over the device's normal link: choose the build, load and check the image, start
// the device's loader, send and write the firmware blocks, reboot, and record the transfer.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/base/cvDefs.h"
#include "common/base/cvTime.h"
#include "common/base/cvVersion.h"
#include "device/Entity.h"
#include "device/Module.h"
#include "output/Interrupt.h"
#include "output/Log.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/BuildPath.h"
#include "store/ImageCheck.h"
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
// After the reboot: the device must answer with its build within this time, over the link it was
// updated on. A test may shorten it (never lengthen it) through kVerifyBoundVariable.
constexpr unsigned kVerifyBoundMs = 30000;
constexpr const char* kVerifyBoundVariable = "UPDATER_VERIFY_TIMEOUT_MS";
constexpr auto kVerifyPause = std::chrono::milliseconds(250);
// Behind a router the reboot wait does not see the device go: until it has been silent once, an
// answer with the old build may come from before the reboot. After this long it counts.
constexpr auto kRoutedDropWait =
    std::chrono::milliseconds(UpdaterEntity::REBOOT_POLL_MS * UpdaterEntity::REBOOT_POLL_ROUNDS);
constexpr const char* kSpinnerText = "Verifying Update";

const char* error_text(cvErr error) { return cvError_GetErrorText(error); }

// PREPARE without a usable answer (none in time, too short, block size 0) is worth another attempt;
// a PREPARE the device refused, or a request that could not be sent, is not.
bool prepare_retryable(cvErr error) { return error == cvErrTimeout || error == cvErrPacket; }

// Hands everything to the display the user sees, and keeps the first error line and the cause line
// right after it for the update's outcome.
class OutcomeDisplay : public UpdaterDisplayInterface {
  public:
    OutcomeDisplay(UpdaterDisplayInterface& inner, UpdateOutcome& outcome) : inner(inner), outcome(outcome) {}
    void display_progress(bool show) override { inner.display_progress(show); }
    void update_progress(double fraction, const char* label) override {
        inner.update_progress(fraction, label);
    }
    void update_spinner(bool spinning, const char* label) override { inner.update_spinner(spinning, label); }
    void update_transfer(const char* label, uint64_t done, uint64_t total) override {
        inner.update_transfer(label, done, total);
    }
    void info_message(const char* text) override { inner.info_message(text); }
    void error_message(const char* text) override {
        inner.error_message(text);
        causeOpen = outcome.error.empty();
        if (causeOpen) outcome.error = text;
    }
    void cause_message(const char* text) override {
        inner.cause_message(text);
        if (causeOpen) outcome.cause = text;
        causeOpen = false;
    }
    void warning_message(const char* text) override { inner.warning_message(text); }

  private:
    UpdaterDisplayInterface& inner;
    UpdateOutcome& outcome;
    bool causeOpen = false;
};

// The build (query 49 FF) and the version text the device reports; false when the build cannot be read.
bool read_firmware(Module& module, uint32_t& build, std::string& version) {
    build = _get_build_number(module);
    version.clear();
    if (build == 0) return false;
    SystemClass system;
    system.init(&module, 0);
    uint32_t word = 0;
    if (system.getVersion(&word) == cvErrNone) {
        char text[32] = {};
        cvVersion_ParseString(word, text, sizeof text);
        version = text;
    }
    return true;
}

std::string ip_text(const linkSpec& spec) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = spec.ipAddress;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

unsigned verify_bound_ms() {
    const char* text = std::getenv(kVerifyBoundVariable);
    if (text == nullptr || *text == '\0') return kVerifyBoundMs;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0) return kVerifyBoundMs;
    return static_cast<unsigned>(std::min<unsigned long>(value, kVerifyBoundMs));
}

struct Comeback {
    bool answered = false;  // the device answered with a build after its reboot
    uint32_t build = 0;
    std::string version;
    std::string problem;  // why it is not confirmed, when it did not answer
};

// Reconnects after the reboot over the same kind of link and reads the build, within the bound.
// Direct links: LoaderReboot saw the link drop, so the first answer is the rebooted firmware's.
// Through a router the router's link stays up: an answer with another build than the image's is
// taken only once the device was silent once (it did reboot) or after the usual wait for a drop.
Comeback wait_for_comeback(UpdaterDisplayInterface& display, Module& module, linkType type,
                           const linkSpec& spec, unsigned serial, unsigned router, uint32_t expected) {
    using Clock = std::chrono::steady_clock;
    const unsigned boundMs = verify_bound_ms();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(boundMs);
    bool rebootSeen = router == 0;
    cvErr lastError = cvErrTimeout;
    Comeback result;
    for (;;) {
        display.update_spinner(true, kSpinnerText);
        if (router == 0) {
            module.disconnect();
            linkSpec known = spec;
            // USB: found again by serial number (the bus may number it anew); TCP/IP: its address.
            lastError = type == linkTypeUSB ? module.discoverAndConnect(linkTypeUSB, serial)
                                            : module.connectFromSpec(known);
        } else {
            lastError = cvErrNone;
        }
        if (lastError == cvErrNone) {
            result.answered = read_firmware(module, result.build, result.version);
            if (!result.answered) {
                rebootSeen = true;
                lastError = cvErrTimeout;
            } else if (result.build == expected || rebootSeen || Clock::now() - start >= kRoutedDropWait) {
                break;
            }
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(kVerifyPause, deadline - Clock::now()));
    }
    display.update_spinner(false, kSpinnerText);
    if (!result.answered) {
        char text[160];
        const double seconds = boundMs / 1000.0;
        if (router != 0)
            snprintf(text, sizeof text, "no answer through router %08X within %g s (%s)", router, seconds,
                     error_text(lastError));
        else
            snprintf(text, sizeof text, "no answer over %s within %g s (%s)",
                     type == linkTypeUSB ? "USB" : "TCP/IP", seconds, error_text(lastError));
        result.problem = text;
    }
    return result;
}

// What a failed direct connection tried, and the likely fix.
void show_connect_cause(UpdaterDisplayInterface& display, linkType triedLast, cvErr error) {
    if (error == cvErrNotFound)
        display.cause(
            "Tried USB, then TCP/IP discovery: the device answered on neither; check that it is "
            "connected and powered (on this network for TCP/IP) and that the serial number is right");
    else if (error == cvErrPermission)
        display.cause("Tried USB: the system refused to open the device (%s); see the udev rule below",
                      error_text(error));
    else if (triedLast == linkTypeUSB)
        display.cause(
            "Tried USB: the device was found but could not be opened (%s); close any other program "
            "using it, then unplug it and plug it in again",
            error_text(error));
    else
        display.cause(
            "Tried USB (not found), then TCP/IP: the device was found but the connection failed "
            "(%s); check the network path to it and that no other program holds its connection",
            error_text(error));
}

}  // namespace

BirdFile Updater::load_bird(const char* verb, std::string file, unsigned serial, unsigned build,
                            bool download) {
    auto store = _createUpdaterStore(display, storageDirectory, "load_bird");
    if (!store) return BirdFile();
    // The exception's text names the file and says what is wrong with it, for the cause line.
    auto problem = [](const std::string& path) {
        BirdFile probe;
        probe.path = path;
        const std::string why = probe.Load() ? ImageProblem(probe) : probe.loadProblem;
        return std::runtime_error(path + ": " + (why.empty() ? "cannot be read" : why));
    };
    if (!file.empty()) {
        display.message(kInfo, "%s from Birdfile: %s", verb, file.c_str());
        BirdFile image;
        image.path = file;
        if (!image.Load()) throw problem(file);
        return image;
    }
    UpdaterStoreItem device = store->AddDevice(serial);
    display.message(kInfo, "%s firmware with build: %u", verb, build);
    const std::string name = std::to_string(build) + kBirdExtension;
    const std::string path = BuildPath(device.directory.c_str(), device.name.c_str(), name.c_str(), nullptr);
    try {
        return device.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
        if (!download) throw problem(path);
    }
    display.message(kInfo, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    try {
        return device.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
        throw problem(path);
    }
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
                if (prepare_retryable(result)) continue;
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
                if (prepare_retryable(result)) continue;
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
                              unsigned router, bool override, UpdateOutcome* outcome,
                              bool afterFailedDownload) {
    UpdateOutcome ignored;
    UpdateOutcome& result = outcome != nullptr ? *outcome : ignored;
    result = UpdateOutcome{};
    result.serial = serial;
    // Every line of this update goes through `out`, which keeps the first error for the outcome.
    OutcomeDisplay out(display, result);
    if (serial == 0) {
        out.message(kError, "Update command must specify the specific device");
        return false;
    }
    auto store = _createUpdaterStore(out, storageDirectory, "Update_Firmware");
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
                    out.message(kInfo,
                                "New firmware is available.  Updater will proceed if valid firmware is "
                                "found locally.");
                }
            }
        }
        if (build == 0) {
            build = static_cast<unsigned>(device.settings.GetInt(kKeyLatestDownload, 0));
            if (build != 0) out.message(kInfo, "Updating with the Latest Download");
        }
        if (build == 0) {
            build = static_cast<unsigned>(device.settings.GetInt(kKeyLatestTransfer, 0));
            if (build != 0) out.message(kInfo, "Updating with the Latest Transfer");
        }
        if (build == 0) {
            out.message(kError, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile image;
    try {
        image = load_bird("Updating", file, serial, build, false);
    } catch (const std::runtime_error& e) {
        out.message(kError, "Failed to load bird file");
        out.cause("%s", e.what());
        return false;
    }
    // Loading is lenient (a listing still shows a damaged image); an image about to be sent is not.
    // -OVERRIDE skips the checks against the device, never these.
    if (const std::string problem = ImageProblem(image); !problem.empty()) {
        out.message(kError, "Failed to load bird file");
        out.cause("%s: %s", image.path.c_str(), problem.c_str());
        return false;
    }
    if (image.hasSerialBlock) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        const bool patched = image.ReplaceSerialNumber(serial);
        const std::string problem = patched ? SerialPatchProblem(image) : "no firmware block holds it";
        if (!problem.empty()) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            out.message(kError, "Unable to set the serial number %08X into the firmware", serial);
            out.cause("%s: %s", image.path.c_str(), problem.c_str());
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }
    result.buildSent = image.GetBuild();
    if (afterFailedDownload)
        out.warning("Download failed; updating with the stored build %u instead",
                    file.empty() ? build : result.buildSent);
    if (override) out.warning("Image checks against the device are skipped (-OVERRIDE)");

    Module module(moduleAddress, true, 0);
    cvErr error = _disableSkylan(module, out);
    linkType connectedType = linkTypeUSB;
    if (error == cvErrNone && router == 0 && HasDirectHost()) {
        connectedType = linkTypeTCPIP;
        error = _connect_host(out, module, DirectHostSpec(serial), HostText(), serial);
    } else if (error == cvErrNone && router == 0) {
        error = module.connect(linkTypeUSB, serial);
        if (error == cvErrNotFound) {
            connectedType = linkTypeTCPIP;
            error = module.connect(linkTypeTCPIP, serial);
        }
        if (error != cvErrNone) {
            out.message(kError, "Failed to connect to module [%08X]", serial);
            show_connect_cause(out, connectedType, error);
            if (!_show_permission_hint(out, error)) _show_usb_refused_hint(out);
        }
    } else if (error == cvErrNone) {
        if (moduleAddress == 0) {
            const std::vector<DeviceInfo> found = Discover_CVNetwork_Devices(router, 0);
            if (found.empty()) {
                out.message(kError, "Unable to find modules on Network");
                out.cause(
                    "Tried the I2C bus of router %08X over USB and TCP/IP discovery: nothing answered; "
                    "check that the router is connected and the device is on its bus",
                    router);
                return false;
            }
            uint16_t networkAddress = 0;
            for (const DeviceInfo& each : found)
                if (each.spec.serialNumber == serial) networkAddress = each.networkAddress;
            if (networkAddress == 0) {
                out.message(kError,
                            "Module address required for indirect firmware update, could not find serial "
                            "number [0x%08X] on network",
                            serial);
                return false;
            }
            module.setModuleAddress(static_cast<uint8_t>(networkAddress));
        }
        auto linkModule = std::make_unique<Module>(0, true, 0);
        error = _disableSkylan(*linkModule, out);
        if (error == cvErrNone) {
            linkType routerType = linkTypeUSB;
            if (HasDirectHost()) {
                routerType = linkTypeTCPIP;
                error = linkModule->connectFromSpec(DirectHostSpec(router));
            } else {
                error = linkModule->connect(linkTypeUSB, router);
                if (error == cvErrNotFound) {
                    routerType = linkTypeTCPIP;
                    error = linkModule->connect(linkTypeTCPIP, router);
                }
            }
            if (error != cvErrNone) {
                out.message(kError, "Failed to connect to link module [%08X]", router);
                show_connect_cause(out, routerType, error);
                if (!_show_permission_hint(out, error)) _show_usb_refused_hint(out);
                return false;
            }
            error = module.connectThroughLinkModule(linkModule.get());
            if (error != cvErrNone) {
                out.message(kError, "Failed to connect to module [%08X]", serial);
                out.cause(
                    "Tried through router %08X (reached over %s): %s; check that the device is on the "
                    "router's I2C bus and powered",
                    router, routerType == linkTypeUSB ? "USB" : "TCP/IP", error_text(error));
                _show_permission_hint(out, error);
            }
        }
        // The device's module keeps its own hold on the shared connection.
        linkModule.reset();
    }
    linkSpec spec{};
    if (error == cvErrNone) {
        module.getLinkSpecifier(&spec);
        if (router != 0) {
            result.link = "router";
            result.address = [&] {
                char text[16];
                snprintf(text, sizeof text, "%08X", router);
                return std::string(text);
            }();
            out.message(kInfo, "Connected to %08X through router %08X", serial, router);
        } else if (connectedType == linkTypeTCPIP) {
            result.link = "TCP/IP";
            result.address = ip_text(spec);
            out.message(kInfo, "Connected to %08X over TCP/IP (%s)", serial, result.address.c_str());
        } else {
            result.link = "USB";
            out.message(kInfo, "Connected to %08X over USB", serial);
        }
        read_firmware(module, result.buildBefore, result.versionBefore);
    }

    if (error == cvErrNone && !override && !_validate_birdfile(out, image, module, serial)) {
        out.message(kError, "Birdfile failed validation");
        return false;
    }
    // Ctrl-C while another update of the same run was writing: this device's loader has not been
    // started, so it is left as it is.
    if (error == cvErrNone && InterruptRequested()) {
        out.message(kError, "Interrupted: the update of %08X was not started; the device is unchanged",
                    serial);
        return false;
    }
    if (error == cvErrNone) error = _transfer_loader(out, module, image);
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
            out.message(kError, "Device [%08X] did not come back after starting its loader", serial);
        }
    }
    if (error == cvErrNone) error = _transfer_firmware(out, module, image, router != 0);
    if (error != cvErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(error));
        return false;
    }

    // The transfer counts only once the device runs what was sent: nothing is recorded otherwise.
    const Comeback back =
        wait_for_comeback(out, module, connectedType, spec, serial, router, result.buildSent);
    if (!back.answered) {
        out.message(kError, "Could not confirm the new firmware on device %08X: %s", serial,
                    back.problem.c_str());
        if (result.cause.empty()) result.cause = back.problem;
        return false;
    }
    result.buildAfter = back.build;
    result.versionAfter = back.version;
    if (back.build != result.buildSent) {
        out.message(kError, "Device %08X runs build %u after the update, %u expected", serial, back.build,
                    result.buildSent);
        return false;
    }
    result.verified = true;
    out.message(kInfo, "Device %08X now runs firmware %s (%u)", serial, back.version.c_str(), back.build);

    if (file.empty()) file = std::to_string(build) + kBirdExtension;
    if (!device.IsValid()) {
        // A device seen for the first time gets its own directory rather than a settings file
        // wherever the tool happened to run.
        try {
            device = store->AddDevice(serial);
        } catch (const std::runtime_error& e) {
            out.message(kError, "Could not record the transfer: %s", e.what());
        }
    }
    if (device.IsValid()) {
        device.settings.Add(kKeyLatestTransfer, file);
        device.settings.Add(kKeyLastTransferDate, _ctime_text());
        device.settings.Save();
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    result.seconds = static_cast<double>(cvTime_GetMSTicks() - start) / 1000.0;
    result.succeeded = true;
    out.message(kInfo, "Update time: %.4f sec", result.seconds);
    return true;
}
